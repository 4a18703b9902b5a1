#' A web app for G4 regions and variant effects
#'
#' Starts a Shiny app in the browser for people who do not write R. Paste
#' sequences (plain or FASTA text) or upload a FASTA file (plain or gzip, up
#' to `max_upload_mb`), set the window, threshold, case rule and refinement,
#' and see the window-score plot of a chosen sequence (drag to zoom,
#' double-click to zoom out, click a row of the table or type
#' `seqname:from-to` to go there), a sortable table of the regions of all
#' sequences with their bases, and downloads of the regions as BED and CSV
#' and of the plot as PNG and PDF. A second tab takes variants (a small
#' table or a VCF file) and shows their effects ([tarn_variants()]).
#'
#' Bad input (text that is not DNA, protein, nothing pasted, a file too large,
#' a window longer than the sequence) gives a message on the page, in the
#' words of the package's own checks; errors name the user's file, never a
#' file of the server.
#'
#' The app is made to be served to many users at once (`shiny::runApp()`, a
#' Shiny server):
#' * an upload is read only from the folder Shiny made for it in this
#'   session: a browser that names any other file of the server is refused,
#'   with a message that names nothing on the server;
#' * a file may hold at most `max_bases` bases once decompressed, counted as
#'   it is read, so that a small compressed file of billions of bases is
#'   refused without being read whole; the plot draws at most a million
#'   bases at a time (zoom or type a region for any other stretch);
#' * uploads are scanned, plotted and their variants worked out in an R
#'   process of their own (with the packages callr and promises, and a
#'   shiny of 1.8.1 or later), so that one user's genome never holds up the
#'   others' pages; a busy sign shows while work runs, and a button cancels
#'   it. Pasted text of up to a million bases is worked on at once;
#' * every file the app makes (pasted FASTA text, a copy of an uploaded VCF)
#'   is removed once read, and the session's uploads when it ends.
#'
#' @param port The port to listen on; `NULL` picks a free one.
#' @param launch_browser Whether to open the app in the browser.
#' @param max_upload_mb The largest upload accepted, in megabytes.
#'   `inst/app/app.R` (for `shiny::runApp()` or a Shiny server) takes it
#'   from the environment variable `TARNWELL_APP_MAX_MB`.
#' @param max_bases The most bases an uploaded file may hold, decompressed
#'   (2e8 by default); `inst/app/app.R` takes it from `TARNWELL_APP_MAX_BASES`.
#' @param workers Whether uploads are worked on in R processes of their own
#'   (when callr, promises and shiny's `ExtendedTask` are available); `FALSE`
#'   keeps all work in the app's own process.
#' @return `tarn_app()` runs until the app is stopped. `tarn_app_object()`
#'   returns the app (a `shiny.appobj`) without running it, for
#'   `shiny::runApp()` or a Shiny server.
#' @family G4 analysis
#' @examples
#' if (interactive() && requireNamespace("shiny", quietly = TRUE)) tarn_app()
#' @export
tarn_app <- function(port = NULL, launch_browser = interactive(), max_upload_mb = 50, max_bases = 2e8,
                     workers = TRUE) {
  app <- tarn_app_object(max_upload_mb, max_bases, workers)
  shiny::runApp(app, port = port, launch.browser = launch_browser)
}

#' @rdname tarn_app
#' @export
tarn_app_object <- function(max_upload_mb = 50, max_bases = 2e8, workers = TRUE) {
  call <- sys.call()
  check_installed("shiny", call)
  ok <- is.numeric(max_upload_mb) && length(max_upload_mb) == 1L && !is.na(max_upload_mb) && max_upload_mb > 0
  if (!ok) abort_argument("max_upload_mb", "a number of megabytes above 0", describe(max_upload_mb), call)
  ok <- is.numeric(max_bases) && length(max_bases) == 1L && !is.na(max_bases) && max_bases >= 1
  if (!ok) abort_argument("max_bases", "a number of bases of at least 1", describe(max_bases), call)
  limits <- list(upload_mb = max_upload_mb, bases = max_bases, async = check_flag(workers, "workers", call) && app_async_ok())
  shiny::shinyApp(app_ui(limits), app_server(limits),
                  onStart = function() {
                    # twice the limit, so that a file somewhat too large
                    # still arrives and gets the page's own message
                    old <- options(shiny.maxRequestSize = 2 * max_upload_mb * 1024^2)
                    shiny::onStop(function() options(old))
                  })
}

# The most bases pasted text may hold to be worked on in the app's own
# process, and the most bases the plot draws at a time.
app_inline_bases <- 1e6
app_plot_bases <- 1e6

# Whether work can go to R processes of their own.
app_async_ok <- function() {
  requireNamespace("callr", quietly = TRUE) && requireNamespace("promises", quietly = TRUE) &&
    requireNamespace("later", quietly = TRUE) && utils::packageVersion("shiny") >= "1.8.1"
}

# The page: a sidebar of inputs, then the plot and the table; variants on a
# second tab.
app_ui <- function(limits) {
  table_output <- if (requireNamespace("DT", quietly = TRUE)) DT::DTOutput else shiny::tableOutput
  busy <- if (utils::packageVersion("shiny") >= "1.8.1") shiny::useBusyIndicators()
  shiny::fluidPage(
    title = "Tarnwell",
    busy,
    shiny::tags$head(shiny::tags$style(shiny::HTML(
      "#regions_wait, #variants_wait { margin: 0.5em 0; color: #555; }"))),
    shiny::tags$h3("Tarnwell: G-quadruplex regions"),
    shiny::sidebarLayout(
      shiny::sidebarPanel(
        width = 3,
        shiny::textAreaInput("text", "Sequences (bases, or FASTA text)", rows = 6,
                             placeholder = ">promoter\nGGGTTAGGGTTAGGGTTAGGG..."),
        shiny::uiOutput("upload"),
        shiny::helpText(sprintf("Files up to %s MB and %s bases (decompressed).", format(limits$upload_mb),
                                format(limits$bases, big.mark = ",", scientific = FALSE))),
        shiny::actionButton("clear", "Clear", class = "btn-sm"),
        shiny::tags$hr(),
        shiny::numericInput("window", "Window (bases)", 25, min = 1, step = 1),
        shiny::numericInput("threshold", "Threshold (window mean)", 1.5, min = 0.05, max = 4, step = 0.1),
        shiny::checkboxInput("ignore_case", "Score lower-case g and c too", TRUE),
        shiny::checkboxInput("refine", "Refine region ends", TRUE)
      ),
      shiny::mainPanel(
        width = 9,
        shiny::tabsetPanel(
          id = "tab",
          shiny::tabPanel(
            "Regions",
            shiny::uiOutput("message"),
            shiny::uiOutput("regions_wait"),
            shiny::fluidRow(
              shiny::column(5, shiny::selectizeInput("record", "Sequence to plot", choices = NULL)),
              shiny::column(5, shiny::textInput("goto", "Go to (seqname:from-to)", placeholder = "chr1:1000-2000")),
              shiny::column(2, shiny::tags$label(HTML_nbsp()), shiny::actionButton("go", "Go", class = "form-control"))
            ),
            shiny::plotOutput("plot", height = "340px",
                              brush = shiny::brushOpts("zoom", direction = "x", resetOnNew = TRUE), dblclick = "unzoom"),
            shiny::textOutput("shown"),
            shiny::helpText("Drag over the plot to zoom in; double-click to zoom out; click a row of the table to",
                            "show its region."),
            shiny::div(shiny::downloadButton("bed", "Regions (BED)"), shiny::downloadButton("csv", "Regions (CSV)"),
                       shiny::downloadButton("png", "Plot (PNG)"), shiny::downloadButton("pdf", "Plot (PDF)")),
            shiny::tags$hr(),
            shiny::textOutput("summary"),
            table_output("regions")
          ),
          shiny::tabPanel(
            "Profile",
            shiny::helpText("The G4 profile around anchors (TSSs, summits): a BED file of ranges, each anchored at",
                            "its 5' end on its strand (see ?tarn_profile)."),
            shiny::fluidRow(
              shiny::column(4, shiny::fileInput("anchors", "Anchors (BED)", accept = c(".bed", ".txt", ".gz"))),
              shiny::column(2, shiny::numericInput("flank", "Flank (bases)", 1000, min = 10, step = 10)),
              shiny::column(2, shiny::numericInput("bin", "Bin (bases)", 10, min = 1, step = 1)),
              shiny::column(4, shiny::checkboxInput("shuffle", "Shuffled background (10 shuffles)", FALSE))
            ),
            shiny::uiOutput("profile_message"),
            shiny::uiOutput("profile_wait"),
            shiny::plotOutput("profile_plot", height = "320px"),
            shiny::plotOutput("heatmap", height = "420px"),
            shiny::div(shiny::downloadButton("profile_tsv", "Profile (TSV)"),
                       shiny::downloadButton("profile_pdf", "Profile (PDF)"),
                       shiny::downloadButton("heatmap_pdf", "Heatmap (PDF)"))
          ),
          shiny::tabPanel(
            "Variants",
            shiny::helpText("One variant per line: sequence name, position (1-based), REF, ALT, e.g.",
                            shiny::tags$code("promoter 12 G A"), "; or a VCF file."),
            shiny::textAreaInput("variant_text", "Variants", rows = 5),
            shiny::fileInput("vcf", "or a VCF file", accept = c(".vcf", ".gz", ".bgz")),
            shiny::uiOutput("variant_message"),
            shiny::uiOutput("variants_wait"),
            shiny::downloadButton("effects_csv", "Effects (CSV)"),
            table_output("effects")
          )
        )
      )
    )
  )
}

HTML_nbsp <- function() shiny::HTML("&nbsp;")

# The app's server. Each session keeps its own input (the text pasted or
# the file uploaded, whichever came last), its own folder of temporary
# files and its own worker processes.
app_server <- function(limits) {
  force(limits)
  function(input, output, session) {
    files <- app_session_files(session)
    render_table <- function(expr, selection = "none") {
      q <- substitute(expr)
      env <- parent.frame()
      if (requireNamespace("DT", quietly = TRUE)) {
        DT::renderDT(q, env = env, quoted = TRUE, selection = selection,
                     options = list(pageLength = 10, scrollX = TRUE), rownames = FALSE)
      } else {
        shiny::renderTable(q, env = env, quoted = TRUE)
      }
    }

    # the input: the text pasted or the file uploaded, whichever came last;
    # "Clear" empties both (the upload field is made anew)
    source <- shiny::reactiveVal(NULL)
    uploads <- shiny::reactiveVal(0)
    output$upload <- shiny::renderUI({
      uploads()
      shiny::fileInput("fasta", "or a FASTA file (plain or gzip)",
                       accept = c(".fa", ".fasta", ".fna", ".fas", ".gz", ".txt"))
    })
    shiny::observeEvent(input$text, {
      source(if (nzchar(trimws(input$text))) list(kind = "text", text = input$text))
    }, ignoreInit = TRUE)
    shiny::observeEvent(input$fasta, {
      upload <- input$fasta
      checked <- tryCatch(app_checked_upload(upload, session, limits), error = function(e) e)
      source(if (inherits(checked, "error")) list(kind = "refused", message = conditionMessage(checked)) else checked)
    })
    shiny::observeEvent(input$clear, {
      shiny::updateTextAreaInput(session, "text", value = "")
      uploads(uploads() + 1)
      source(NULL)
    })

    settings <- shiny::reactive({
      app_settings(input$window, input$threshold, input$ignore_case, input$refine)
    })

    # regions: pasted text at once, uploads in a worker process
    scan_job <- app_job("app_scan", limits$async)
    shiny::observe({
      src <- source()
      o <- tryCatch(settings(), error = function(e) NULL)
      if (is.null(src) || is.null(o) || src$kind == "refused") return()
      scan_job$invoke(src, o, limits$bases, here = app_here(src))
    })
    result <- shiny::reactive({
      src <- source()
      if (is.null(src)) stop("Paste sequences or upload a FASTA file to begin.", call. = FALSE)
      if (src$kind == "refused") stop(src$message, call. = FALSE)
      settings()
      scan_job$result()
    })
    # the result, or NULL with the problem as the page's message
    problem <- shiny::reactiveVal(NULL)
    safe_result <- shiny::reactive({
      tryCatch({
        r <- result()
        problem(NULL)
        r
      }, shiny.silent.error = function(e) {
        problem(NULL)
        NULL
      }, error = function(e) {
        problem(app_message(e))
        NULL
      })
    })

    output$message <- shiny::renderUI({
      r <- safe_result()
      msg <- problem()
      if (is.null(r) && is.null(msg) && is.null(source())) msg <- "Paste sequences or upload a FASTA file to begin."
      if (!is.null(r) && all(r$lengths < r$settings$window)) {
        msg <- sprintf("The window (%d bases) is longer than every sequence (the longest has %d bases).",
                       r$settings$window, max(r$lengths))
      }
      if (is.null(msg)) return(NULL)
      shiny::div(class = "alert alert-warning", id = "problem", msg)
    })
    output$regions_wait <- app_wait_ui(scan_job, "Finding G4 regions", "cancel_scan")
    shiny::observeEvent(input$cancel_scan, scan_job$cancel())

    # the sequence to plot, searched for on the server (a genome may have
    # many records), and the stretch shown
    shiny::observe({
      r <- safe_result()
      choices <- if (is.null(r)) character(0) else r$names
      # (the choice made is kept, not followed: a new list resets it)
      chosen <- shiny::isolate(input$record)
      keep <- if (isTRUE(chosen %in% choices)) chosen else choices[1]
      shiny::updateSelectizeInput(session, "record", choices = choices, selected = keep, server = TRUE)
    })
    zoom <- shiny::reactiveVal(NULL)
    pending <- NULL  # the stretch to show once the sequence asked for is chosen
    shiny::observeEvent(input$zoom, zoom(c(floor(input$zoom$xmin), ceiling(input$zoom$xmax))))
    shiny::observeEvent(input$unzoom, zoom(NULL))
    shiny::observeEvent(input$record, {
      zoom(pending)
      pending <<- NULL
    }, ignoreInit = TRUE)
    goto <- function(record, from, to) {
      if (identical(input$record, record)) return(zoom(c(from, to)))
      pending <<- c(from, to)
      shiny::updateSelectizeInput(session, "record", selected = record, server = TRUE,
                                  choices = shiny::isolate(safe_result())$names)
    }
    shiny::observeEvent(input$go, {
      r <- safe_result()
      shiny::req(r)
      where <- app_parse_region(input$goto, r$names, r$lengths)
      if (is.character(where)) return(shiny::showNotification(where, type = "warning"))
      goto(where$seqname, where$from, where$to)
    })
    shiny::observeEvent(input$regions_rows_selected, {
      r <- safe_result()
      shiny::req(r, length(input$regions_rows_selected))
      h <- r$hits[input$regions_rows_selected[[1L]], ]
      flank <- max(50, h$width)
      k <- match(h$seqname, r$names)
      goto(h$seqname, max(1, h$start - flank), min(r$lengths[[k]], h$end + flank))
    })

    # the plot's data: at most app_plot_bases bases, from a worker for an upload
    plot_job <- app_job("app_plot_data", limits$async)
    shown <- shiny::reactive({
      r <- safe_result()
      shiny::req(r, input$record %in% r$names)
      n <- r$lengths[[match(input$record, r$names)]]
      shiny::req(n >= r$settings$window)
      z <- zoom()
      from <- if (is.null(z)) 1 else max(1, min(n, z[[1]]))
      to <- if (is.null(z)) min(n, app_plot_bases) else min(n, max(from, z[[2]]), from + app_plot_bases - 1)
      list(record = input$record, from = from, to = to, length = n)
    })
    shiny::observe({
      s <- shown()
      r <- shiny::isolate(safe_result())
      plot_job$invoke(r$source, r$settings, s$record, s$from, s$to, here = app_here(r$source))
    })
    plot_data <- shiny::reactive({
      shown()
      plot_job$result()
    })
    draw <- function() draw_plot(plot_data())
    output$plot <- shiny::renderPlot(draw(), res = 110)
    output$shown <- shiny::renderText({
      s <- shown()
      sprintf("Showing bases %s to %s of %s (%s bases).", app_number(s$from), app_number(s$to), s$record,
              app_number(s$length))
    })
    output$summary <- shiny::renderText({
      r <- safe_result()
      shiny::req(r)
      sprintf("%s in %s (%s bases).", count_of(nrow(r$hits), "region"), count_of(length(r$lengths), "sequence"),
              formatC(sum(r$lengths), format = "d", big.mark = ","))
    })
    output$regions <- render_table({
      r <- safe_result()
      shiny::req(r)
      shown <- r$hits
      shown$score <- round(shown$score, 4)  # the downloads keep every digit
      shown
    }, selection = "single")
    output$bed <- shiny::downloadHandler("tarnwell-regions.bed", function(file) {
      r <- safe_result()
      shiny::req(r)
      tarn_write_bed(r$hits, file)
    })
    output$csv <- shiny::downloadHandler("tarnwell-regions.csv", function(file) {
      r <- safe_result()
      shiny::req(r)
      utils::write.csv(r$hits, file, row.names = FALSE)
    })
    output$png <- shiny::downloadHandler("tarnwell-plot.png", function(file) {
      grDevices::png(file, width = 1200, height = 480, res = 120)
      on.exit(grDevices::dev.off())
      draw()
    })
    output$pdf <- shiny::downloadHandler("tarnwell-plot.pdf", function(file) {
      grDevices::pdf(file, width = 10, height = 4)
      on.exit(grDevices::dev.off())
      draw()
    })

    # variants: a small table typed in, or a VCF (copied to a fresh file of
    # the session's, which is removed once read)
    variants_job <- app_job("app_effects", limits$async)
    vcf <- shiny::reactiveVal(NULL)
    shiny::observeEvent(input$vcf, {
      checked <- tryCatch(app_checked_upload(input$vcf, session, limits, vcf = TRUE), error = function(e) e)
      vcf(checked)
    })
    shiny::observeEvent(input$variant_text, vcf(NULL), ignoreInit = TRUE)
    shiny::observe({
      r <- safe_result()
      shiny::req(r)
      v <- vcf()
      variants <- if (inherits(v, "error")) v else if (!is.null(v)) {
        list(vcf = app_copy_upload(v, files), name = v$name)
      } else {
        tryCatch(app_parse_variants(input$variant_text), error = function(e) e)
      }
      if (is.null(variants)) return()
      variants_job$invoke(r$source, r$settings, variants, here = app_here(r$source) && is.null(variants$vcf))
    })
    effects <- shiny::reactive({
      shiny::req(safe_result())
      variants_job$result()
    })
    output$variants_wait <- app_wait_ui(variants_job, "Working out variant effects", "cancel_variants")
    shiny::observeEvent(input$cancel_variants, variants_job$cancel())
    output$variant_message <- shiny::renderUI({
      msg <- tryCatch(effects()$warning, error = function(e) {
        if (inherits(e, "shiny.silent.error")) NULL else app_message(e)
      })
      if (is.null(msg)) return(NULL)
      shiny::div(class = "alert alert-warning", id = "variant_problem", msg)
    })
    output$effects_csv <- shiny::downloadHandler("tarnwell-effects.csv", function(file) {
      utils::write.csv(effects()$table, file, row.names = FALSE)
    })
    output$effects <- render_table({
      e <- tryCatch(effects(), error = function(e) NULL)
      shiny::req(e)
      shown <- e$table
      for (col in c("score_before", "score_after", "delta", "max_before", "max_after")) {
        shown[[col]] <- round(shown[[col]], 4)  # the download keeps every digit
      }
      shown
    })
    # profiles around uploaded anchors (copied to a fresh file of the
    # session's, removed once read)
    profile_job <- app_job("app_profile", limits$async)
    anchors <- shiny::reactiveVal(NULL)
    shiny::observeEvent(input$anchors, {
      anchors(tryCatch(app_checked_upload(input$anchors, session, limits), error = function(e) e))
    })
    shiny::observe({
      r <- safe_result()
      a <- anchors()
      shiny::req(r, a)
      layout <- tryCatch(app_profile_layout(input$flank, input$bin, input$shuffle), error = function(e) e)
      job <- if (inherits(a, "error")) a else if (inherits(layout, "error")) layout else {
        list(bed = app_copy_upload(a, files, ext = ".bed"), name = a$name)
      }
      profile_job$invoke(r$source, r$settings, job, layout, here = FALSE)
    })
    profile <- shiny::reactive({
      shiny::req(safe_result(), anchors())
      profile_job$result()
    })
    output$profile_wait <- app_wait_ui(profile_job, "Working out the profile", "cancel_profile")
    shiny::observeEvent(input$cancel_profile, profile_job$cancel())
    output$profile_message <- shiny::renderUI({
      msg <- tryCatch({
        profile()
        NULL
      }, error = function(e) if (inherits(e, "shiny.silent.error")) NULL else app_message(e))
      if (is.null(msg)) return(NULL)
      shiny::div(class = "alert alert-warning", id = "profile_problem", msg)
    })
    output$profile_plot <- shiny::renderPlot(plot(profile()$profile), res = 110)
    output$heatmap <- shiny::renderPlot(tarn_heatmap(profile()$matrix), res = 110)
    output$profile_tsv <- shiny::downloadHandler("tarnwell-profile.tsv", function(file) {
      write_tsv(as.data.frame(unclass(profile()$profile), stringsAsFactors = FALSE), file)
    })
    output$profile_pdf <- shiny::downloadHandler("tarnwell-profile.pdf", function(file) {
      grDevices::pdf(file, width = 7, height = 4)
      on.exit(grDevices::dev.off())
      plot(profile()$profile)
    })
    output$heatmap_pdf <- shiny::downloadHandler("tarnwell-heatmap.pdf", function(file) {
      grDevices::pdf(file, width = 5, height = 7)
      on.exit(grDevices::dev.off())
      tarn_heatmap(profile()$matrix)
    })
    session$onSessionEnded(function() {
      scan_job$cancel()
      plot_job$cancel()
      variants_job$cancel()
      profile_job$cancel()
    })
  }
}

app_number <- function(x) format(x, big.mark = ",", scientific = FALSE, trim = TRUE)

# An error's message in the page's words: the package's arguments become
# what the page calls them.
app_message <- function(e) {
  msg <- conditionMessage(e)
  names <- c("^`x` must be" = "The sequences must be", "sequences of `x`" = "sequences given",
             "`x` has" = "they are", "^`variants` must be" = "The variants must be",
             "^`window` must be" = "The window must be", "^`threshold` must be" = "The threshold must be",
             "`window`" = "the window", "`pos`" = "the position", "`ref`" = "REF", "`alt`" = "ALT")
  for (k in seq_along(names)) msg <- sub(names(names)[[k]], names[[k]], msg, perl = TRUE)
  msg
}

# Whether work on src is done in the app's own process: pasted text of up
# to app_inline_bases bases, or every input when no worker can be had.
app_here <- function(src) identical(src$kind, "text") && nchar(src$text, type = "bytes") <= app_inline_bases

# The settings, checked as the package checks them (messages for the page).
app_settings <- function(window, threshold, ignore_case, refine) {
  call <- quote(tarn_hits())
  list(window = check_window(if (is.null(window)) NA else window, call),
       threshold = check_threshold(if (is.null(threshold)) NA else threshold, call),
       ignore_case = isTRUE(ignore_case), refine = isTRUE(refine))
}

# A busy sign and a cancel button while a job of a worker runs.
app_wait_ui <- function(job, what, cancel) {
  shiny::renderUI({
    if (!identical(job$status(), "running")) return(NULL)
    shiny::div(class = "tarnwell-wait", id = sub("cancel_", "wait_", cancel),
               shiny::tags$span(class = "spinner-border spinner-border-sm", role = "status"), paste0(what, "..."),
               if (job$async) shiny::actionButton(cancel, "Cancel", class = "btn-sm"))
  })
}

# --- inputs from the browser ---------------------------------------------------

# An uploaded file as the app reads it, or an error whose message names
# only what the user sent: `upload` must come from a file input and name a
# regular file in a folder that Shiny made for an upload of this session
# (a folder of the session's upload directory, not reached through a link),
# no larger than the limit.
app_checked_upload <- function(upload, session, limits, vcf = FALSE) {
  refuse <- function() stop("The upload was refused: it is not a file sent to this page.", call. = FALSE)
  if (!is.list(upload) || !all(c("name", "size", "datapath") %in% names(upload))) refuse()
  path <- upload$datapath
  name <- upload$name
  if (!is.character(path) || length(path) != 1L || is.na(path) || !is.character(name) || length(name) != 1L) refuse()
  base <- app_upload_base(session)
  folder <- dirname(path)
  if (!grepl("^[0-9a-f]{24}$", basename(folder)) || !grepl("^[0-9]+([.][^/\\\\]*)?$", basename(path))) refuse()
  ids <- app_upload_ids(session)
  if (!is.null(ids) && !basename(folder) %in% ids) refuse()
  # resolved, the file must be where it says: no link on the way
  real <- normalizePath(path, mustWork = FALSE)
  if (!identical(real, file.path(normalizePath(base, mustWork = FALSE), basename(folder), basename(path))) ||
      !file.exists(real) || dir.exists(real) || nzchar(Sys.readlink(path)) || nzchar(Sys.readlink(folder))) {
    refuse()
  }
  size <- file.size(real)
  if (size > limits$upload_mb * 1024^2) {
    stop(sprintf("The file %s is larger than %s MB.", encodeString(basename(name), quote = '"'),
                 format(limits$upload_mb)), call. = FALSE)
  }
  list(kind = "upload", path = real, name = basename(name), size = size)
}

# The folder below which Shiny keeps this session's uploads (a folder per
# upload), and the names of the upload folders it made for this session,
# read from the session where this version of shiny keeps them (NULL when
# it keeps them elsewhere: then the folder's place and name are checked).
app_upload_base <- function(session) {
  context <- app_upload_context(session)
  base <- if (!is.null(context)) tryCatch(context$.__enclos_env__$private$basedir, error = function(e) NULL)
  if (is.character(base) && length(base) == 1L) base else tempdir()
}

app_upload_ids <- function(session) {
  context <- app_upload_context(session)
  ids <- if (!is.null(context)) tryCatch(context$.__enclos_env__$private$ids, error = function(e) NULL)
  if (is.character(ids) || (is.null(ids) && !is.null(context))) as.character(ids) else NULL
}

app_upload_context <- function(session) {
  tryCatch({
    context <- session$.__enclos_env__$private$fileUploadContext
    if (is.environment(context)) context
  }, error = function(e) NULL)
}

# The session's folder for the files the app makes, removed with its
# contents, and the folders of the session's uploads, when the session ends.
app_session_files <- function(session) {
  dir <- tempfile("tarnwell-session-")
  session$onSessionEnded(function() {
    unlink(dir, recursive = TRUE)
    ids <- app_upload_ids(session)
    if (length(ids)) unlink(file.path(app_upload_base(session), ids), recursive = TRUE)
  })
  list(dir = dir, file = function(ext = "") {
    dir.create(dir, showWarnings = FALSE, recursive = TRUE)
    tempfile("input-", tmpdir = dir, fileext = ext)
  })
}

# A fresh copy of a checked VCF upload, in the session's folder, with the
# extension that tells how to read it (.vcf, .vcf.gz or .vcf.bgz, from the
# name the browser gave; the name itself never becomes part of a path).
app_copy_upload <- function(upload, files, ext = app_vcf_extension(upload$name)) {
  copy <- files$file(ext)
  if (!file.copy(upload$path, copy)) stop("The VCF could not be read.", call. = FALSE)
  copy
}

app_vcf_extension <- function(name) {
  ext <- regmatches(name, regexpr("[.]vcf([.]b?gz)?$", name, ignore.case = TRUE))
  if (length(ext)) tolower(ext) else ".vcf"
}

# Pasted text as sequences: FASTA text (from a ">") through the FASTA
# reader, else bases (white space ignored) as one sequence, checked as the
# package checks sequence text. A problem is an error with a message for
# the page. The FASTA text goes through a file of the session's, removed
# once read.
app_sequences <- function(text, file = tempfile(fileext = ".fa")) {
  if (!nzchar(trimws(text))) stop("Paste sequences or upload a FASTA file to begin.", call. = FALSE)
  if (!startsWith(trimws(text, "left"), ">")) return(c(sequence = text))
  on.exit(unlink(file))
  writeLines(text, file)
  app_renamed(file, "the pasted text", {
    x <- tarn_fasta(file)
    src <- fasta_source(x)
    stats::setNames(unlist(fasta_each(x, seq_along(src$names), function(k, s) s), use.names = FALSE), src$names)
  })
}

# Evaluates expr; an error's message names `shown` instead of `path`.
app_renamed <- function(path, shown, expr) {
  if (!nzchar(path)) return(expr)
  withCallingHandlers(expr, error = function(e) {
    msg <- conditionMessage(e)
    for (p in unique(c(path, normalizePath(path, mustWork = FALSE)))) {
      msg <- gsub(encodeString(p, quote = '"'), shown, msg, fixed = TRUE)
      msg <- gsub(p, shown, msg, fixed = TRUE)
    }
    stop(structure(class = class(e), list(message = msg, call = NULL)))
  })
}

# The sequences of a source: text as character, an upload as tarn_fasta().
app_input <- function(src, max_bases) {
  if (src$kind == "text") return(app_sequences(src$text))
  app_renamed(src$path, encodeString(src$name, quote = '"'), tarn_fasta(src$path))
}

# Typed variants, one per line: name, position, REF, ALT (white space or
# commas between them). NULL for none.
app_parse_variants <- function(text) {
  lines <- trimws(strsplit(if (is.null(text)) "" else text, "\n")[[1]])
  lines <- lines[nzchar(lines) & !startsWith(lines, "#")]
  if (!length(lines)) return(NULL)
  fields <- strsplit(lines, "[[:space:],]+")
  if (any(lengths(fields) != 4L)) {
    stop("Each variant line needs four fields: sequence name, position, REF and ALT.", call. = FALSE)
  }
  f <- do.call(rbind, fields)
  pos <- suppressWarnings(as.numeric(f[, 2]))
  if (anyNA(pos)) stop("Positions must be numbers.", call. = FALSE)
  list(table = data.frame(seqname = f[, 1], pos = pos, ref = f[, 3], alt = f[, 4], stringsAsFactors = FALSE))
}

# "chr1:1,000-2,000" (or a name alone) as the region to show: list(seqname,
# from, to), or a message saying what is wrong.
app_parse_region <- function(text, names, lengths) {
  text <- gsub("[,[:space:]]", "", if (is.null(text)) "" else text)
  m <- regmatches(text, regexec("^(.+?)(:([0-9]+)(-([0-9]+))?)?$", text))[[1]]
  if (!length(m)) return("Type a region as seqname:from-to, e.g. chr1:1000-2000.")
  k <- match(m[[2]], names)
  if (is.na(k)) return(sprintf("There is no sequence %s.", encodeString(m[[2]], quote = '"')))
  from <- if (nzchar(m[[4]])) as.numeric(m[[4]]) else 1
  to <- if (nzchar(m[[6]])) as.numeric(m[[6]]) else min(lengths[[k]], from + app_plot_bases - 1)
  if (from < 1 || to < from || from > lengths[[k]]) {
    return(sprintf("%s has bases 1 to %s.", names[[k]], app_number(lengths[[k]])))
  }
  list(seqname = names[[k]], from = from, to = min(to, lengths[[k]]))
}

# --- work, here or in a worker -------------------------------------------------

# The regions of a source, as the page shows them.
app_scan <- function(src, o, max_bases) {
  if (src$kind == "text" && nchar(src$text, type = "bytes") > max_bases) {
    stop(sprintf("The text is longer than %s bases, the most this page takes.", app_number(max_bases)), call. = FALSE)
  }
  x <- app_input(src, max_bases)
  old <- options(tarnwell.max_bases = max_bases)
  on.exit(options(old))
  hits <- app_renamed(src$path %||% "", encodeString(src$name %||% "", quote = '"'),
                      tarn_hits(x, window = o$window, threshold = o$threshold, ignore_case = o$ignore_case,
                                refine = o$refine, progress = FALSE))
  if (inherits(x, "tarnwell_fasta")) {
    rec <- fasta_known(x)
    lengths <- rec$lengths
    names <- unique_seq_names(rec$names, length(lengths))
  } else {
    lengths <- as.numeric(nchar(gsub("[[:space:]]", "", x), type = "bytes"))
    names <- unique_seq_names(first_word(names(x)), length(x))
  }
  list(hits = hits, names = names, lengths = lengths, settings = o, source = src)
}

# The plot's data for a stretch of a record of a source.
app_plot_data <- function(src, o, record, from, to) {
  x <- app_input(src, Inf)
  app_renamed(src$path %||% "", encodeString(src$name %||% "", quote = '"'),
              tarn_plot(x, window = o$window, threshold = o$threshold, ignore_case = o$ignore_case, from = from,
                        to = to, refine = o$refine, seqname = record, draw = FALSE))
}

# The effects of variants (a typed table, or a VCF copy) on a source, with
# the warning they gave; the VCF copy is removed once read.
app_effects <- function(src, o, variants) {
  if (inherits(variants, "error")) stop(variants)
  if (!is.null(variants$vcf)) on.exit(unlink(variants$vcf))
  x <- app_input(src, Inf)
  warned <- NULL
  res <- withCallingHandlers(
    app_renamed(variants$vcf %||% "", encodeString(variants$name %||% "", quote = '"'),
                tarn_variants(x, variants$table %||% variants$vcf, window = o$window, threshold = o$threshold,
                              ignore_case = o$ignore_case)),
    warning = function(w) {
      warned <<- conditionMessage(w)
      invokeRestart("muffleWarning")
    })
  list(table = res, warning = warned)
}

# What one profile of the page may ask for: flanks of up to 100 kb, up to
# 1,000 bins a side, and a heatmap of up to 5 million cells (anchors x bins,
# 80 MB of numbers), so that no request takes a shared server's memory.
app_max_flank <- 1e5
app_max_side_bins <- 1000
app_max_cells <- 5e6

# The flank, bin and shuffles asked for, checked (messages for the page).
app_profile_layout <- function(flank, bin, shuffle) {
  call <- quote(tarn_profile())
  flank <- check_count(if (is.null(flank)) NA else flank, "flank", call)
  bin <- check_count(if (is.null(bin)) NA else bin, "bin", call)
  if (flank > app_max_flank) {
    stop(sprintf("The flank is at most %s bases here.", app_number(app_max_flank)), call. = FALSE)
  }
  if (flank %% bin != 0) stop("The flank must be a whole number of bins.", call. = FALSE)
  if (flank / bin > app_max_side_bins) {
    stop(sprintf("A flank holds at most %s bins here: make the bins wider.", app_number(app_max_side_bins)),
         call. = FALSE)
  }
  list(flank = flank, bin = bin, shuffles = if (isTRUE(shuffle)) 10L else 0L)
}

# The profile of a source around the anchors of a BED file (a copy of the
# session's, removed once read), and the anchors' matrix for the heatmap.
app_profile <- function(src, o, anchors, layout) {
  if (inherits(anchors, "error")) stop(anchors)
  on.exit(unlink(anchors$bed))
  if (inherits(layout, "error")) stop(layout)
  shown <- encodeString(anchors$name, quote = '"')
  ranges <- app_renamed(anchors$bed, shown, read_bed_ranges(anchors$bed, quote(tarn_profile()), "around"))
  cells <- nrow(ranges) * 2 * layout$flank / layout$bin
  if (cells > app_max_cells) {
    stop(sprintf("%s with %s bins each make a heatmap of more than %s cells, the most this page draws.",
                 count_of(nrow(ranges), "anchor"), app_number(2 * layout$flank / layout$bin),
                 app_number(app_max_cells)), call. = FALSE)
  }
  x <- app_input(src, Inf)
  shuffles <- layout$shuffles
  args <- list(x, ranges, flank = layout$flank, bin = layout$bin, window = o$window, threshold = o$threshold,
               ignore_case = o$ignore_case)
  p <- do.call(tarn_profile, c(args, list(background = if (shuffles > 0) "shuffle" else "none",
                                          shuffles = max(1L, shuffles))))
  m <- do.call(tarn_profile, c(args, list(as = "matrix")))
  list(profile = p, matrix = m)
}

# A job of the page: fun(...) computed on invoke(..., here), in the app's
# own process when `here` is TRUE or workers are off, else in an R process
# of its own (callr), whose answer comes back as a promise to shiny's
# ExtendedTask, so that the app's process keeps serving every session
# meanwhile. result() is the latest answer (or its error); status() is
# "initial", "running", "success" or "error"; cancel() stops a worker.
app_job <- function(name, async) {
  fun <- get(name, mode = "function")
  if (!async) {
    state <- shiny::reactiveVal(NULL)
    return(list(
      async = FALSE,
      invoke = function(..., here = TRUE) {
        shiny::isolate(state(tryCatch(list(value = fun(...)), error = function(e) list(error = e))))
      },
      result = function() {
        s <- state()
        shiny::req(s)
        if (!is.null(s$error)) stop(s$error)
        s$value
      },
      status = function() if (is.null(state())) "initial" else "success",
      cancel = function() invisible()
    ))
  }
  worker <- NULL
  task <- shiny::ExtendedTask$new(function(args, here) {
    if (here) {
      return(tryCatch(promises::promise_resolve(do.call(fun, args)), error = function(e) promises::promise_reject(e)))
    }
    # the worker loads the package from the library paths of this process
    worker <<- callr::r_bg(function(name, args) do.call(utils::getFromNamespace(name, "Tarnwell"), args),
                           args = list(name = name, args = args), libpath = .libPaths(), supervise = TRUE)
    app_await(worker)
  })
  list(
    async = TRUE,
    # (invoked from observers: reading the task's own state must not make
    # the observer depend on it, or each answer would ask again)
    invoke = function(..., here = FALSE) shiny::isolate(task$invoke(list(...), here)),
    result = function() task$result(),
    status = function() task$status(),
    cancel = function() {
      if (!is.null(worker) && worker$is_alive()) worker$kill()
      invisible()
    }
  )
}

# A promise of a worker process's result, polled 20 times a second from
# the app's event loop (the app never waits for it).
app_await <- function(p) {
  promises::promise(function(resolve, reject) {
    poll <- function() {
      if (p$is_alive()) return(later::later(poll, 0.05))
      res <- tryCatch(list(value = p$get_result()), error = function(e) list(error = e))
      if (is.null(res$error)) return(resolve(res$value))
      e <- res$error
      # the worker's own error, as the app's process would have raised it
      if (inherits(e, "callr_error") && !is.null(e$parent)) e <- e$parent
      if (p$get_exit_status() %in% c(-9L, 137L)) e <- simpleError("The work was cancelled.")
      reject(e)
    }
    poll()
  })
}
