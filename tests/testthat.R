library(testthat)
library(Tarnwell)

test_check("Tarnwell")
