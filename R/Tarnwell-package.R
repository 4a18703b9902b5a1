#' @description
#' Scores DNA for G-quadruplex propensity from G and C runs, and finds G4
#' regions on both strands, from one promoter to a genome read from FASTA.
#' Start with the vignette: `vignette("tarnwell", package = "Tarnwell")`.
#' @keywords internal
"_PACKAGE"

#' @useDynLib Tarnwell, .registration = TRUE
#' @useDynLib TarnwellScan
#' @importFrom Rcpp sourceCpp
NULL
