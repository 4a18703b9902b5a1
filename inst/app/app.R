# The Tarnwell web app, for shiny::runApp() or a Shiny server. The largest
# upload, in megabytes, comes from TARNWELL_APP_MAX_MB (default 50).
Tarnwell::tarn_app_object(max_upload_mb = as.numeric(Sys.getenv("TARNWELL_APP_MAX_MB", "50")))
