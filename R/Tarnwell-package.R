#' @keywords internal
"_PACKAGE"

#' @useDynLib Tarnwell, .registration = TRUE
#' @useDynLib TarnwellScan
#' @importFrom Rcpp sourceCpp
NULL
