// What the glue of the FASTA reader shares with the other glue files: a
// file's stamp and the span of records a reading job covers, from their
// .Call arguments (see fasta_routines.cpp).
#ifndef TARNWELL_FASTA_GLUE_H
#define TARNWELL_FASTA_GLUE_H

#include "scan_routines.h"
#include "tarn_fasta.h"
#include "tarn_jobs.h"

#include <cstdint>

// Where a job starts and ends (see tarn_jobs.h).
typedef tarnwell::jobs::Span TarnSpan;

// stamp: size, mtime seconds and nanoseconds (a double vector of 3).
tarnwell::fasta::Stamp tarn_fasta_stamp(SEXP stamp);
// span: member, offset, first record (0-based), its line, last record,
// and optionally a byte range (from, to).
TarnSpan tarn_fasta_span(SEXP span);

#endif  // TARNWELL_FASTA_GLUE_H
