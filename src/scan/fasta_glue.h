// What the glue of the FASTA reader shares with the other glue files: a
// file's stamp and the span of records a reading job covers, from their
// .Call arguments (see fasta_routines.cpp).
#ifndef TARNWELL_FASTA_GLUE_H
#define TARNWELL_FASTA_GLUE_H

#include "scan_routines.h"
#include "tarn_fasta.h"

#include <cstdint>

// Where a job starts and ends: the record it starts at (its index, its
// header's line and position) and the last record it reads (-1: to the end).
// A job over a byte range of a plain or bgzip file instead reads the records
// whose '>' lies in [from_byte, to_byte) (for bgzip, in a member starting
// there; to_byte -1: to the end), numbered from 0 (their index in the file,
// and their lines, are not known).
struct TarnSpan {
    tarnwell::fasta::Position at;
    std::int64_t first = 0, line = 1, last = -1;
    std::int64_t from_byte = 0, to_byte = -1;
};

// stamp: size, mtime seconds and nanoseconds (a double vector of 3).
tarnwell::fasta::Stamp tarn_fasta_stamp(SEXP stamp);
// span: member, offset, first record (0-based), its line, last record,
// and optionally a byte range (from, to).
TarnSpan tarn_fasta_span(SEXP span);

#endif  // TARNWELL_FASTA_GLUE_H
