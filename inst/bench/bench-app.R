# Two users of one app on a shared server: while one session's upload of a
# 4.6 Mb genome is scanned, how long another session takes to get its page
# and the regions of a small paste; and how long the upload takes to show.
# Two headless Chromium clients (chromote) on an app served by a separate R
# process, with the app's workers on (the default) and off.
#
#   Rscript inst/bench/bench-app.R [rounds]     # 3 rounds by default
suppressPackageStartupMessages(library(Tarnwell))
for (p in c("chromote", "processx", "shiny")) {
  if (!requireNamespace(p, quietly = TRUE)) stop("this benchmark needs the package ", p)
}
rounds <- if (length(commandArgs(TRUE))) as.integer(commandArgs(TRUE)[[1]]) else 3L
# Chromium does not start as root without --no-sandbox (a user's run needs none)
if (identical(Sys.info()[["effective_user"]], "root")) {
  chromote::set_chrome_args(unique(c(chromote::default_chrome_args(), "--no-sandbox")))
}

# a bacterial-sized genome: 4.6e6 random bases, a G4 motif every 3 kb
set.seed(1)
genome <- tempfile(fileext = ".fa")
bases <- sample(c("A", "C", "G", "T"), 4.6e6, TRUE)
bases[seq(1000, 4.6e6 - 100, by = 3000)] <- "GGGTTAGGGTTAGGGTTAGGG"
bases <- paste(bases, collapse = "")
shown <- sprintf("in 1 sequence (%s bases)", format(nchar(bases), big.mark = ","))
writeLines(c(">chromosome", substring(bases, seq(1, nchar(bases), 60), seq(60, nchar(bases) + 59, 60))), genome)
rm(bases)
paste_bases <- "ATATATGGGTTAGGGTTAGGGTTAGGGATATATATATATCCCTAACCCTAACCCTAACCCATAT"
paste_text <- paste0(">promoter\n", paste_bases)
pasted <- sprintf("in 1 sequence (%d bases)", nchar(paste_bases))

serve <- function(workers) {
  port <- sample(30000:45000, 1)
  code <- sprintf("Tarnwell::tarn_app(port = %d, launch_browser = FALSE, workers = %s)", port, workers)
  p <- processx::process$new(file.path(R.home("bin"), "Rscript"), c("-e", code), stdout = "|", stderr = "|")
  url <- sprintf("http://127.0.0.1:%d/", port)
  deadline <- Sys.time() + 60
  repeat {
    up <- tryCatch(length(suppressWarnings(readLines(url, warn = FALSE))) > 0, error = function(e) FALSE)
    if (up || Sys.time() > deadline || !p$is_alive()) break
    Sys.sleep(0.2)
  }
  if (!up) stop("the app did not start: ", p$read_all_error())
  list(process = p, url = url)
}

# Evaluates JavaScript in a client until it gives TRUE; the seconds it took.
wait_for <- function(client, js, timeout = 120) {
  t0 <- Sys.time()
  repeat {
    ok <- tryCatch(isTRUE(client$Runtime$evaluate(js, returnByValue = TRUE)$result$value), error = function(e) FALSE)
    if (ok) return(as.numeric(difftime(Sys.time(), t0, units = "secs")))
    if (difftime(Sys.time(), t0, units = "secs") > timeout) return(NA_real_)
    Sys.sleep(0.02)
  }
}

connected <- "!!(window.Shiny && Shiny.shinyapp && Shiny.shinyapp.isConnected() && document.querySelector('#fasta'))"
summary_shows <- function(text) {
  sprintf("(document.getElementById('summary') || {}).innerText && document.getElementById('summary').innerText.indexOf(%s) >= 0",
          encodeString(text, quote = "'"))
}

round_of <- function(app) {
  a <- chromote::ChromoteSession$new()
  b <- chromote::ChromoteSession$new()
  on.exit({
    a$close()
    b$close()
  })
  a$Page$navigate(app$url)
  wait_for(a, connected)
  root <- a$DOM$getDocument()$root$nodeId
  node <- a$DOM$querySelector(root, "#fasta")$nodeId
  t0 <- Sys.time()
  a$DOM$setFileInputFiles(files = list(genome), nodeId = node)
  # the other user: a page, then a paste, while the genome is scanned
  Sys.sleep(0.2)
  t1 <- Sys.time()
  b$Page$navigate(app$url, wait_ = FALSE)
  page <- wait_for(b, connected)
  b$Runtime$evaluate(sprintf("Shiny.setInputValue('text', %s)", encodeString(paste_text, quote = "'")))
  paste <- wait_for(b, summary_shows(pasted))
  wait_for(a, summary_shows(shown))
  c(page = page, paste = paste, other = page + paste, upload = as.numeric(difftime(Sys.time(), t0, units = "secs")))
}

for (workers in c(TRUE, FALSE)) {
  app <- serve(workers)
  times <- vapply(seq_len(rounds), function(i) round_of(app), numeric(4))
  app$process$kill()
  cat(sprintf("workers %-5s: the other session's page %s s, its paste's regions %s s after that; the upload's regions %s s\n",
              workers, paste(sprintf("%.2f", times["page", ]), collapse = "/"),
              paste(sprintf("%.2f", times["paste", ]), collapse = "/"),
              paste(sprintf("%.2f", times["upload", ]), collapse = "/")))
}
unlink(genome)
