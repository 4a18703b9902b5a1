test_that("G runs score their capped length and C runs its negation", {
  cases <- list(
    list("", numeric(0)),
    list("G", 1),
    list("C", -1),
    list("A", 0),
    list("GG", rep(2, 2)),
    list("GGG", rep(3, 3)),
    list("GGGG", rep(4, 4)),
    list("GGGGG", rep(4, 5)),
    list(strrep("G", 52), rep(4, 52)),
    list("CCCCCC", rep(-4, 6)),
    list("GGGACCC", scores(3, 3, 3, 0, -3, -3, -3)),
    list("GCGC", scores(1, -1, 1, -1)),
    list("GGCC", scores(2, 2, -2, -2)),
    list("CGGGGGC", scores(-1, 4, 4, 4, 4, 4, -1)),
    list("CCCCG", scores(-4, -4, -4, -4, 1)),
    list("NNGGGNN", scores(0, 0, 3, 3, 3, 0, 0)),
    list("AAGGG", scores(0, 0, 3, 3, 3)),
    list("ATGCGGGGCCCCAT", scores(0, 0, 1, -1, 4, 4, 4, 4, -4, -4, -4, -4, 0, 0)),
    list("GGGGTTGGGGTTGGGGTTGGGG", c(rep(c(rep(4, 4), 0, 0), 3), rep(4, 4))),
    # lower case scores 0 and ends a run
    list("ggGG", scores(0, 0, 2, 2)),
    list("cC", scores(0, -1)),
    list("gcgc", scores(0, 0, 0, 0)),
    list("GgG", scores(1, 0, 1)),
    # the missing string is stored as the bytes "NA"
    list(NA_character_, scores(0, 0))
  )
  for (case in cases) {
    got <- TarnTranslate(case[[1]])
    expect_identical(got, case[[2]], label = sprintf("TarnTranslate(%s)", encodeString(case[[1]], quote = '"')))
  }
})

test_that("every zero is +0 and the result carries no attributes", {
  x <- TarnTranslate("ACGTNacgtGGGGGxCCCCC-")
  expect_false(any(is_negative_zero(x)))
  expect_null(attributes(x))
  expect_type(x, "double")
  expect_null(attributes(TarnTranslate("")))
})

test_that("each single byte value scores as itself", {
  for (b in test_cases(1:255, c(0x01, 0x09, 0x43, 0x47, 0x63, 0x67, 0x7F, 0x80, 0xC3, 0xFF))) {
    s <- rawToChar(as.raw(b))
    expected <- if (b == 0x47) 1 else if (b == 0x43) -1 else 0
    expect_identical(TarnTranslate(s), expected, label = sprintf("byte 0x%02X", b))
    expect_identical(
      TarnTranslate(rawToChar(as.raw(c(b, b, b)))),
      rep(3 * expected, 3),
      label = sprintf("three bytes 0x%02X", b)
    )
  }
})

test_that("text is scored byte for byte in the encoding R stores it in", {
  utf8 <- "GG\u00e9"
  expect_identical(Encoding(utf8), "UTF-8")
  expect_identical(TarnTranslate(utf8), scores(2, 2, 0, 0))

  latin1 <- iconv(utf8, "UTF-8", "latin1")
  expect_identical(Encoding(latin1), "latin1")
  expect_identical(TarnTranslate(latin1), scores(2, 2, 0))

  bytes <- rawToChar(as.raw(c(0x47, 0xC7, 0xC3, 0x43)))
  Encoding(bytes) <- "bytes"
  expect_identical(TarnTranslate(bytes), scores(1, 0, 0, -1))

  # four-byte UTF-8 characters between runs
  emoji <- "CC\U0001F600GGG"
  expect_identical(TarnTranslate(emoji), c(-2, -2, 0, 0, 0, 0, 3, 3, 3))
})

test_that("scores agree with a reference scan on random sequences", {
  set.seed(20261220)
  for (iter in seq_len(test_cases(200, 30))) {
    s <- random_run_sequence(sample(1:40, 1), max_run = 10L,
                             alphabet = c("A", "C", "G", "T", "g", "c", "N"))
    expect_identical(TarnTranslate(s), reference_scores(charToRaw(s)), label = s)
  }
})

test_that("reverse complement scores as the negated reverse", {
  set.seed(7)
  complement <- c(A = "T", C = "G", G = "C", T = "A")
  for (iter in seq_len(test_cases(50, 10))) {
    s <- random_run_sequence(30L, max_run = 6L)
    chars <- strsplit(s, "")[[1]]
    rc <- paste(rev(complement[chars]), collapse = "")
    expect_identical(TarnTranslate(rc), 0 - rev(TarnTranslate(s)))
  }
})
