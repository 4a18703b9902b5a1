# How long an interrupt takes to stop tarn_hits() on 3 * 10^8 bases: an
# interactive R is started with processx, set scanning, sent SIGINT 80 ms
# into the scan (which takes about a quarter of a second here), and timed
# until it answers at its prompt again.
#
#   Rscript inst/bench/bench-interrupt.R        # needs processx
r <- file.path(R.home("bin"), "R")
p <- processx::process$new(r, c("--vanilla", "--interactive", "--no-save", "--quiet"),
                           stdin = "|", stdout = "|", stderr = "2>&1")
send <- function(line) p$write_input(paste0(line, "\n"))
wait_for <- function(pattern, timeout = 120) {
  seen <- ""
  deadline <- Sys.time() + timeout
  while (Sys.time() < deadline) {
    p$poll_io(100)
    seen <- paste0(seen, p$read_output())
    if (grepl(pattern, seen)) return(regmatches(seen, regexpr(pattern, seen)))
  }
  stop("timed out waiting for ", pattern, "; output: ", seen)
}
send("suppressPackageStartupMessages(library(Tarnwell)); set.seed(1)")
send("s <- rawToChar(as.raw(c(65, 67, 71, 84))[sample.int(4, 3e8, TRUE)]); cat(paste0('REA', 'DY'), '\\n')")
invisible(wait_for("READY"))
send("h <- tarn_hits(s, progress = FALSE); cat('FINISHED\\n')")
Sys.sleep(0.08)
start <- Sys.time()
p$interrupt()
send("cat(paste0('BA', 'CK'), if (exists('h')) 'after the scan ended' else 'scan interrupted', '\\n')")
back <- wait_for("BACK [a-z ]+")
took <- as.numeric(Sys.time() - start, units = "secs")
send("x <- tarn_hits('GGGTTAGGGTTAGGGTTAGGG', window = 10); cat(paste0('NE', 'XT'), nrow(x), '\\n')")
invisible(wait_for("NEXT 1"))
cat(sprintf("interrupt during a 3e8-base scan: %s; back at the prompt after %.3f s; the next call is correct\n",
            sub("^BACK ", "", back), took))
p$kill()
