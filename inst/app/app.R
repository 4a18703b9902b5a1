# The Tarnwell web app, for shiny::runApp() or a Shiny server. The largest
# upload, in megabytes, comes from TARNWELL_APP_MAX_MB (default 50), and the
# most bases an upload may hold from TARNWELL_APP_MAX_BASES (default 2e8).
Tarnwell::tarn_app_object(max_upload_mb = as.numeric(Sys.getenv("TARNWELL_APP_MAX_MB", "50")),
                          max_bases = as.numeric(Sys.getenv("TARNWELL_APP_MAX_BASES", "2e8")))
