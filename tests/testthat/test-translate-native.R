# Native callers may hand the routine a CHARSXP, the string element itself,
# rather than a character vector. R code cannot make one, so a small compiled
# helper looks the routine up in the loaded library and calls it directly.
test_that("a CHARSXP from native code is used as the string element", {
  skip_on_cran()
  skip_if_not(nzchar(Sys.which("g++")) || nzchar(Sys.which("clang++")), "no C++ compiler")
  skip_if_not(.Platform$OS.type == "unix")
  call_with_charsxp <- Rcpp::cppFunction(includes = "#include <dlfcn.h>", code = '
    SEXP call_with_charsxp(std::string path, std::string text) {
      void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
      if (lib == NULL) Rcpp::stop("library not loaded");
      typedef SEXP (*routine_t)(SEXP);
      routine_t routine = (routine_t) dlsym(lib, "_Tarnwell_TarnTranslate");
      dlclose(lib);
      if (routine == NULL) Rcpp::stop("routine not found");
      SEXP element = PROTECT(Rf_mkCharCE(text.c_str(), CE_UTF8));
      SEXP out = routine(element);
      UNPROTECT(1);
      return out;
    }')
  path <- getLoadedDLLs()[["Tarnwell"]][["path"]]
  expect_identical(call_with_charsxp(path, "GGGACCC"), scores(3, 3, 3, 0, -3, -3, -3))
  expect_identical(call_with_charsxp(path, ""), numeric(0))
  expect_identical(call_with_charsxp(path, "GG\u00e9"), scores(2, 2, 0, 0))
})
