# A slow, obviously correct scorer written in R: walk the bytes, measure
# each G or C run and give every byte of it the capped, signed length.
reference_scores <- function(bytes) {
  bytes <- as.integer(bytes)
  n <- length(bytes)
  out <- numeric(n)
  i <- 1L
  while (i <= n) {
    b <- bytes[i]
    if (b != 0x47L && b != 0x43L) {
      i <- i + 1L
      next
    }
    j <- i
    while (j < n && bytes[j + 1L] == b) j <- j + 1L
    out[i:j] <- (if (b == 0x47L) 1 else -1) * min(j - i + 1L, 4L)
    i <- j + 1L
  }
  out
}

# A random sequence built from runs: letters drawn from `alphabet`, each
# repeated 1 to `max_run` times, so runs of every length occur at many offsets.
random_run_sequence <- function(n_runs, max_run = 10L, alphabet = c("A", "C", "G", "T")) {
  letters <- sample(alphabet, n_runs, replace = TRUE)
  lengths <- sample.int(max_run, n_runs, replace = TRUE)
  paste(rep(letters, lengths), collapse = "")
}

# Expected scores as given in the tables: plain numbers, zeros as +0.
scores <- function(...) as.numeric(c(...))

is_negative_zero <- function(x) x == 0 & 1 / x < 0

# Under valgrind (tools/valgrind.sh) the randomised tests run on fewer cases.
test_cases <- function(full, small) {
  if (identical(Sys.getenv("TARNWELL_SMALL_TESTS"), "true")) small else full
}

# Loading Bioconductor's packages takes minutes under valgrind
# (tools/valgrind.sh); the native code behind their tests runs in the others.
skip_bioconductor_under_valgrind <- function() {
  skip_if(identical(Sys.getenv("TARNWELL_VALGRIND"), "true"),
          "Bioconductor packages load too slowly under valgrind")
}

# Child R processes (socket workers, Rscript) cannot load the sanitizer
# build of the package, whose runtime only the test process preloads.
skip_in_child_processes_under_sanitizers <- function() {
  skip_if(sanitizer_run(), "child R processes cannot load the sanitizer build")
}

# Whether this is the run under the sanitizers (tools/sanitize.sh).
sanitizer_run <- function() identical(Sys.getenv("TARNWELL_SANITIZER_RUN"), "true")

# Forked workers (a MulticoreParam's processes for tracks, variants and
# tasks, mcparallel()) are not made in the sanitizer run: gcc's sanitizer
# runtime does not hold its allocator's locks across fork(), so a child
# forked while another thread of the process is allocating or ending (one
# closing a replaced file, say) can wait for ever. Two of 24 runs of the
# whole suite under the sanitizers hung so, in forked workers. The plain
# test step makes them.
forks_ok <- function() !sanitizer_run()

# Two forked workers where forks are made (see forks_ok()), socket workers
# on Windows, and the serial back end in the sanitizer run, where the tests
# that compare workers with a serial call then run the same native code.
forked_workers <- function() {
  if (.Platform$OS.type != "unix") return(BiocParallel::SnowParam(2))
  if (!forks_ok()) return(BiocParallel::SerialParam())
  BiocParallel::MulticoreParam(2)
}
