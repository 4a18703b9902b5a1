# The one way into the scanner library: every .Call goes through native().
#
# A routine whose engine refuses its input or its output (a file it cannot
# read, an output it cannot write) returns a failure, c(kind, reason) of
# class "tarnwell_failure" (src/scan/glue.h), rather than raising an error
# from native code; native() raises it here, as the classed condition of its
# kind, naming the file: `path` is the input the routine read and `target`
# the output it wrote. Any other failure of a routine is an R error already.

native <- function(routine, ..., path = NULL, target = NULL, call = NULL) {
  res <- dot_call(scan_lib[[routine]], ...)
  if (inherits(res, "tarnwell_failure")) native_failed(res, path, target, call)
  res
}

# (R CMD check evaluates the first argument of every .Call it sees, which
# only works for an expression of the namespace alone; the routines are
# registered, as src/scan/init.cpp shows.)
dot_call <- function(...) .Call(...)

native_failed <- function(failure, path, target, call) {
  why <- unclass(failure)[[2L]]
  switch(unclass(failure)[[1L]],
         fasta = fasta_refused(path, why, call),
         twobit = twobit_refused(path, why, call),
         write = abort_write(target, why, call),
         stop(why, call. = FALSE))
}
