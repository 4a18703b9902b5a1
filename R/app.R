#' A web app for G4 regions and variant effects
#'
#' Starts a Shiny app in the browser for people who do not write R. Paste
#' sequences (plain or FASTA text) or upload a FASTA file (plain or gzip, up
#' to `max_upload_mb`), set the window, threshold, case rule and refinement,
#' and see the window-score plot of a chosen sequence (drag to zoom,
#' double-click to zoom out), a sortable table of the regions of all
#' sequences with their bases, and downloads of the regions as BED and CSV
#' and of the plot as PNG and PDF. A second tab takes variants (a small
#' table or a VCF file) and shows their effects ([tarn_variants()]).
#'
#' Bad input (text that is not DNA, nothing pasted, a file too large, a
#' window longer than the sequence) gives a message on the page.
#'
#' @param port The port to listen on; `NULL` picks a free one.
#' @param launch_browser Whether to open the app in the browser.
#' @param max_upload_mb The largest upload accepted, in megabytes.
#'   `inst/app/app.R` (for `shiny::runApp()` or a Shiny server) takes it
#'   from the environment variable `TARNWELL_APP_MAX_MB`.
#' @return `tarn_app()` runs until the app is stopped. `tarn_app_object()`
#'   returns the app (a `shiny.appobj`) without running it, for
#'   `shiny::runApp()` or a Shiny server.
#' @family G4 analysis
#' @examples
#' if (interactive() && requireNamespace("shiny", quietly = TRUE)) tarn_app()
#' @export
tarn_app <- function(port = NULL, launch_browser = interactive(), max_upload_mb = 50) {
  app <- tarn_app_object(max_upload_mb)
  shiny::runApp(app, port = port, launch.browser = launch_browser)
}

#' @rdname tarn_app
#' @export
tarn_app_object <- function(max_upload_mb = 50) {
  call <- sys.call()
  check_installed("shiny", call)
  ok <- is.numeric(max_upload_mb) && length(max_upload_mb) == 1L && !is.na(max_upload_mb) && max_upload_mb > 0
  if (!ok) abort_argument("max_upload_mb", "a number of megabytes above 0", describe(max_upload_mb), call)
  shiny::shinyApp(app_ui(max_upload_mb), app_server(max_upload_mb),
                  onStart = function() {
                    # twice the limit, so that a file somewhat too large
                    # still arrives and gets the page's own message
                    old <- options(shiny.maxRequestSize = 2 * max_upload_mb * 1024^2)
                    shiny::onStop(function() options(old))
                  })
}

# The page: a sidebar of inputs, then the plot and the table; variants on a
# second tab.
app_ui <- function(max_upload_mb) {
  table_output <- if (requireNamespace("DT", quietly = TRUE)) DT::DTOutput else shiny::tableOutput
  shiny::fluidPage(
    title = "Tarnwell",
    shiny::tags$h3("Tarnwell: G-quadruplex regions"),
    shiny::sidebarLayout(
      shiny::sidebarPanel(
        width = 3,
        shiny::textAreaInput("text", "Sequences (bases, or FASTA text)", rows = 6,
                        placeholder = ">promoter\nGGGTTAGGGTTAGGGTTAGGG..."),
        shiny::fileInput("fasta", "or a FASTA file (plain or gzip)", accept = c(".fa", ".fasta", ".fna", ".gz", ".txt")),
        shiny::helpText(sprintf("Files up to %s MB.", format(max_upload_mb))),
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
            shiny::selectInput("record", "Sequence to plot", choices = character(0)),
            shiny::plotOutput("plot", height = "320px",
                         brush = shiny::brushOpts("zoom", direction = "x", resetOnNew = TRUE), dblclick = "unzoom"),
            shiny::helpText("Drag over the plot to zoom in; double-click to zoom out."),
            shiny::div(shiny::downloadButton("bed", "Regions (BED)"), shiny::downloadButton("csv", "Regions (CSV)"),
                  shiny::downloadButton("png", "Plot (PNG)"), shiny::downloadButton("pdf", "Plot (PDF)")),
            shiny::tags$hr(),
            shiny::textOutput("summary"),
            table_output("regions")
          ),
          shiny::tabPanel(
            "Variants",
            shiny::helpText("One variant per line: sequence name, position (1-based), REF, ALT, e.g.",
                       shiny::tags$code("promoter 12 G A"), "; or a VCF file."),
            shiny::textAreaInput("variant_text", "Variants", rows = 5),
            shiny::fileInput("vcf", "or a VCF file", accept = c(".vcf", ".gz")),
            shiny::uiOutput("variant_message"),
            shiny::downloadButton("effects_csv", "Effects (CSV)"),
            table_output("effects")
          )
        )
      )
    )
  )
}

app_server <- function(max_upload_mb) {
  force(max_upload_mb)
  function(input, output, session) {
    # a sortable table where DT is installed, else a plain one
    render_table <- function(expr) {
      q <- substitute(expr)
      env <- parent.frame()
      if (requireNamespace("DT", quietly = TRUE)) {
        DT::renderDT(q, env = env, quoted = TRUE, options = list(pageLength = 10, scrollX = TRUE), rownames = FALSE)
      } else {
        shiny::renderTable(q, env = env, quoted = TRUE)
      }
    }
    zoom <- shiny::reactiveVal(NULL)

    # The sequences, as a tarn_fasta() source or a named character vector;
    # a problem is an error whose message the page shows.
    sequences <- shiny::reactive({
      upload <- input$fasta
      if (!is.null(upload)) {
        if (upload$size > max_upload_mb * 1024^2) {
          stop(sprintf("The file is larger than %s MB.", format(max_upload_mb)), call. = FALSE)
        }
        return(tarn_fasta(upload$datapath))
      }
      app_parse_text(input$text)
    })
    settings <- shiny::reactive({
      window <- input$window
      threshold <- input$threshold
      if (!is.numeric(window) || is.na(window) || window < 1 || window != round(window)) {
        stop("The window must be a whole number of bases, at least 1.", call. = FALSE)
      }
      if (!is.numeric(threshold) || is.na(threshold) || threshold <= 0 || threshold > 4) {
        stop("The threshold must be above 0 and at most 4.", call. = FALSE)
      }
      list(window = as.integer(window), threshold = threshold, ignore_case = isTRUE(input$ignore_case),
           refine = isTRUE(input$refine))
    })
    result <- shiny::reactive({
      x <- sequences()
      o <- settings()
      shiny::withProgress(message = "Finding G4 regions", value = 0.2, {
        hits <- tarn_hits(x, window = o$window, threshold = o$threshold, ignore_case = o$ignore_case,
                          refine = o$refine, progress = FALSE)
        shiny::setProgress(1)
      })
      lengths <- if (inherits(x, "tarnwell_fasta")) x$lengths else nchar(x, type = "bytes")
      names(lengths) <- if (inherits(x, "tarnwell_fasta")) x$names else names(x)
      list(x = x, hits = hits, lengths = lengths, lengths_names = names(lengths), settings = o)
    })
    # the result, or NULL with the problem as the page's message
    problem <- shiny::reactiveVal(NULL)
    safe_result <- shiny::reactive({
      tryCatch({
        r <- result()
        problem(NULL)
        r
      }, error = function(e) {
        problem(conditionMessage(e))
        NULL
      })
    })

    output$message <- shiny::renderUI({
      r <- safe_result()
      msg <- problem()
      if (is.null(r) && is.null(msg)) msg <- "Paste sequences or upload a FASTA file to begin."
      if (!is.null(r) && all(r$lengths < r$settings$window)) {
        msg <- sprintf("The window (%d bases) is longer than every sequence (the longest has %d bases).",
                       r$settings$window, max(r$lengths))
      }
      if (is.null(msg)) return(NULL)
      shiny::div(class = "alert alert-warning", id = "problem", msg)
    })
    shiny::observe({
      r <- safe_result()
      choices <- if (is.null(r)) character(0) else names(r$lengths)
      keep <- if (isTRUE(input$record %in% choices)) input$record else choices[1]
      shiny::updateSelectInput(session, "record", choices = choices, selected = keep)
    })
    shiny::observeEvent(input$zoom, zoom(c(input$zoom$xmin, input$zoom$xmax)))
    shiny::observeEvent(input$unzoom, zoom(NULL))
    shiny::observeEvent(input$record, zoom(NULL))

    plot_now <- function() {
      r <- safe_result()
      shiny::req(r, input$record %in% names(r$lengths))
      o <- r$settings
      seq <- if (inherits(r$x, "tarnwell_fasta")) {
        fasta_source(r$x)$get(match(input$record, r$lengths_names))
      } else {
        r$x[[input$record]]
      }
      shiny::req(nchar(seq, type = "bytes") >= o$window)
      z <- zoom()
      tarn_plot(seq, window = o$window, threshold = o$threshold, ignore_case = o$ignore_case,
                from = if (is.null(z)) 1 else max(1, floor(z[1])), to = if (!is.null(z)) ceiling(z[2]),
                refine = o$refine, main = input$record)
    }
    output$plot <- shiny::renderPlot(plot_now())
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
    })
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
      plot_now()
    })
    output$pdf <- shiny::downloadHandler("tarnwell-plot.pdf", function(file) {
      grDevices::pdf(file, width = 10, height = 4)
      on.exit(grDevices::dev.off())
      plot_now()
    })

    # variants: a small table typed in, or a VCF
    effects <- shiny::reactive({
      r <- safe_result()
      shiny::req(r)
      variants <- if (!is.null(input$vcf)) {
        vcf <- input$vcf
        path <- app_upload_path(vcf$datapath, vcf$name)
        if (!identical(path, vcf$datapath)) file.copy(vcf$datapath, path, overwrite = TRUE)
        path
      } else {
        app_parse_variants(input$variant_text)
      }
      o <- r$settings
      shiny::withProgress(message = "Working out variant effects", value = 0.2, {
        warned <- NULL
        res <- withCallingHandlers(
          tarn_variants(r$x, variants, window = o$window, threshold = o$threshold, ignore_case = o$ignore_case),
          warning = function(w) {
            warned <<- conditionMessage(w)
            invokeRestart("muffleWarning")
          })
      })
      list(table = res, warning = warned)
    })
    output$variant_message <- shiny::renderUI({
      msg <- tryCatch(effects()$warning, error = function(e) {
        if (inherits(e, "shiny.silent.error")) NULL else conditionMessage(e)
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
  }
}

# Where an uploaded VCF is read from: the upload's own path with the VCF
# extension of the name the browser gave (.vcf, .vcf.gz, .vcf.bgz), which
# tells how to read it; the name itself never becomes part of a path.
app_upload_path <- function(datapath, name) {
  ext <- regmatches(name, regexpr("[.]vcf([.]b?gz)?$", name, ignore.case = TRUE))
  if (!length(ext)) return(datapath)
  paste0(datapath, tolower(ext))
}

# Pasted text as sequences: FASTA text (from a ">") through the FASTA
# reader, else bases (white space ignored) as one sequence. Text that is
# not bases is an error with a message for the page.
app_parse_text <- function(text) {
  text <- if (is.null(text)) "" else text
  if (!nzchar(trimws(text))) stop("Paste sequences or upload a FASTA file to begin.", call. = FALSE)
  if (startsWith(trimws(text, "left"), ">")) {
    path <- tempfile(fileext = ".fa")
    writeLines(text, path)
    x <- tarn_fasta(path)
    src <- fasta_source(x)
    return(stats::setNames(vapply(seq_along(src$names), src$get, ""), src$names))
  }
  bases <- gsub("[[:space:]]", "", text)
  bad <- unique(strsplit(gsub("[ACGTURYSWKMBDHVNacgturyswkmbdhvn]", "", bases), "")[[1]])
  if (length(bad)) {
    stop(sprintf("The text has characters that are not bases: %s.",
                 paste(encodeString(utils::head(bad, 5), quote = '"'), collapse = ", ")), call. = FALSE)
  }
  c(sequence = bases)
}

# Typed variants, one per line: name, position, REF, ALT (white space or
# commas between them).
app_parse_variants <- function(text) {
  lines <- trimws(strsplit(if (is.null(text)) "" else text, "\n")[[1]])
  lines <- lines[nzchar(lines) & !startsWith(lines, "#")]
  if (!length(lines)) shiny::req(FALSE)
  fields <- strsplit(lines, "[[:space:],]+")
  if (any(lengths(fields) != 4L)) {
    stop("Each variant line needs four fields: sequence name, position, REF and ALT.", call. = FALSE)
  }
  f <- do.call(rbind, fields)
  pos <- suppressWarnings(as.numeric(f[, 2]))
  if (anyNA(pos)) stop("Positions must be numbers.", call. = FALSE)
  data.frame(seqname = f[, 1], pos = pos, ref = f[, 3], alt = f[, 4], stringsAsFactors = FALSE)
}
