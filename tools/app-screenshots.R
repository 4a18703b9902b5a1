# Drives the web app in headless Chromium (shinytest2): saves the
# screenshots shown in the README and the vignette (man/figures/app-*.png,
# vignettes/app-regions.png),
# and prints how long a 5 Mb FASTA upload takes to show its regions.
#
#   Rscript tools/app-screenshots.R      # from the package root, with Tarnwell installed
suppressPackageStartupMessages(library(Tarnwell))
Sys.setenv(NOT_CRAN = "true")  # shinytest2 drives no browser otherwise
app <- shinytest2::AppDriver$new(system.file("app", package = "Tarnwell"), width = 1400, height = 1000,
                                 load_timeout = 60000, timeout = 60000)
on.exit(app$stop())
promoters <- c(myc = paste0("ATATATGCAT", strrep("GGGGAGGGTGGGGAGGGTGGGGAGGG", 2), "TTATATATTAGCATATTACGATCGA",
                            "CCCCTCCCACCCCTCCCACCCC", "ATATATTAGCGCATAT", strrep("AT", 40)),
               kras = paste0(strrep("AT", 30), "GGGCGGTGTGGGAAGAGGGAAGAGGGGGAGG", strrep("TA", 40)))
app$set_inputs(text = paste0(">", names(promoters), "\n", promoters, collapse = "\n"), threshold = 1.2)
app$wait_for_idle()
unlink(c("man/figures/app-regions.png", "man/figures/app-variants.png"))
app$get_screenshot("man/figures/app-regions.png")
file.copy("man/figures/app-regions.png", "vignettes/app-regions.png", overwrite = TRUE)
app$set_inputs(tab = "Variants", variant_text = "myc 20 G A\nmyc 15 A G\nkras 70 G T")
app$wait_for_idle()
app$get_screenshot("man/figures/app-variants.png")

# 5 Mb: 50 records of 1e5 random bases with motifs
set.seed(1)
fa <- tempfile(fileext = ".fa")
records <- vapply(1:50, function(i) {
  b <- sample(c("A", "C", "G", "T"), 1e5, TRUE)
  b[seq(1000, 1e5 - 100, by = 2000)] <- "GGGTTAGGGTTAGGGTTAGGG"
  paste(b, collapse = "")
}, "")
writeLines(paste0(">r", 1:50, "\n", records), fa)
app$set_inputs(tab = "Regions")
before <- app$get_value(output = "summary")
t0 <- Sys.time()
app$upload_file(fasta = fa)
app$wait_for_value(output = "summary", ignore = list(NULL, "", before))
shown <- as.numeric(difftime(Sys.time(), t0, units = "secs"))
t1 <- Sys.time()
hits <- tarn_hits(tarn_fasta(fa), threshold = 1.2, progress = FALSE)
in_r <- as.numeric(difftime(Sys.time(), t1, units = "secs"))
cat(sprintf("%.1f Mb upload: regions on the page %.2f s after the upload started (upload included); tarn_hits() in R %.2f s; %s\n",
            file.size(fa) / 1e6, shown, in_r, app$get_value(output = "summary")))
