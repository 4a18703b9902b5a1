#' @keywords internal
"_PACKAGE"

#' @useDynLib Tarnwell, .registration = TRUE
#' @importFrom Rcpp sourceCpp
NULL
