# A UCSC 2bit file of the named sequences (letters ACGTN, any case: lower
# case is written as soft-masked runs, N as runs of N), little- or
# big-endian, version 0 (32-bit offsets) or 1 (64-bit offsets).
write_2bit <- function(seqs, path, big_endian = FALSE, version = 0L) {
  endian <- if (big_endian) "big" else "little"
  u32 <- function(x) {
    con <- rawConnection(raw(0), "wb")
    on.exit(close(con))
    for (v in x) writeBin(as.integer(if (v >= 2^31) v - 2^32 else v), con, size = 4, endian = endian)
    rawConnectionValue(con)
  }
  offset_bytes <- function(x) {
    if (version == 0L) return(u32(x))
    words <- c(x %/% 2^32, x %% 2^32)
    u32(if (big_endian) words else rev(words))
  }
  runs <- function(hit) {
    r <- rle(hit)
    ends <- cumsum(r$lengths)
    starts <- ends - r$lengths
    c(u32(sum(r$values)), u32(starts[r$values]), u32(r$lengths[r$values]))
  }
  record <- function(s) {
    b <- strsplit(s, "")[[1]]
    up <- toupper(b)
    code <- c(T = 0L, C = 1L, A = 2L, G = 3L, N = 0L)[up]
    code <- c(code, integer((4 - length(code) %% 4) %% 4))
    packed <- as.raw(colSums(matrix(code, 4) * c(64L, 16L, 4L, 1L)))
    c(u32(length(b)), runs(up == "N"), runs(b != up), u32(0), packed)
  }
  records <- lapply(unname(seqs), record)
  index_size <- sum(1 + nchar(names(seqs), "bytes") + if (version == 0L) 4 else 8)
  offsets <- 16 + index_size + cumsum(c(0, lengths(records)[-length(records)]))
  index <- unlist(lapply(seq_along(seqs), function(k) {
    c(as.raw(nchar(names(seqs)[[k]], "bytes")), charToRaw(names(seqs)[[k]]), offset_bytes(offsets[[k]]))
  }))
  writeBin(c(u32(c(0x1A412743, version, length(seqs), 0)), index, unlist(records)), path)
  invisible(path)
}
