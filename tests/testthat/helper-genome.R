# A genome in a FASTA file for the tests of files, tracks and back ends.

# A multi-record FASTA from the shipped promoters: soft-masked stretches,
# a record longer than the piece size used below, line width 60.
write_genome <- function(path, gzip = FALSE) {
  set.seed(12)
  lines <- readLines(system.file("extdata", "dm3_upstream.fa", package = "Tarnwell"))
  header <- startsWith(lines, ">")
  seqs <- vapply(split(lines[!header], cumsum(header)[!header]), paste, "", collapse = "")
  seqs <- c(seqs, paste(seqs, collapse = ""), "", strrep("ACGT", 10))
  seqs[2] <- paste0(tolower(substr(seqs[2], 1, 700)), substr(seqs[2], 701, 2000))
  names(seqs) <- c(paste0("chr", 1:6, " some description"), "chrLong", "chrEmpty", "chrShort")
  body <- unlist(lapply(seq_along(seqs), function(k) {
    s <- seqs[[k]]
    c(paste0(">", names(seqs)[k]), if (nzchar(s)) substring(s, seq(1, nchar(s), 60), pmin(seq(1, nchar(s), 60) + 59, nchar(s))))
  }))
  con <- if (gzip) gzfile(path, "w") else file(path, "w")
  writeLines(body, con)
  close(con)
  names(seqs) <- sub(" .*", "", names(seqs))
  seqs
}

# The track's value at each stated position, from bedGraph lines read in R
bedgraph_values <- function(path, chrom) {
  lines <- readLines(path)
  expect_match(lines[[1]], "^track type=bedGraph")
  t <- utils::read.table(text = lines[-1], sep = "\t", col.names = c("chrom", "start", "end", "value"),
                         colClasses = c("character", "numeric", "numeric", "numeric"))
  t <- t[t$chrom == chrom, ]
  value <- rep(NA_real_, max(t$end))
  for (k in seq_len(nrow(t))) value[(t$start[k] + 1):t$end[k]] <- t$value[k]
  value
}
