// Note files built in the test: records from notes (through the store's own
// RecordFormat::encodeRecord) or from raw field bytes, and notes whose
// content shows where each of their bytes came from.
#pragma once

#include "Note.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace TestSupport {

// The bytes padded with spaces, or cut, to `width`.
std::string padWithSpaces(std::string bytes, std::size_t width);

// One record from raw field bytes, each padded with spaces (or cut) to its
// width: for bytes no note encodes to, such as invalid code page 936.
std::string rawRecord(const std::string &title, const std::string &scope, const std::string &body);

// The records of the notes, in order, as one file's bytes.
std::string encodeRecords(const std::vector<Note> &notes);

std::string joinRecords(const std::vector<std::string> &records);

// Notes "title 1" .. "title n" with bodies "body 1" .. "body n" and
// scopes "0", "1", "2" in turn.
std::vector<Note> numberedNotes(int n);

// A note whose title and body carry its serial number throughout, mixed
// Chinese and ASCII with CR LF line breaks, scope serial % 3. With fillBody
// the body runs to the end of its field, so any mix of two records shows
// in every part.
Note serialNote(int serial, bool fillBody = false);

// The serial number serialNote put into a record's title, or -1.
int serialOfRecord(const std::string &recordBytes);

// Where two files' bytes first differ, as record number and offset, for
// failure messages that would otherwise print megabytes. Nothing stands
// for a missing file.
std::string firstDifference(const std::optional<std::string> &found, const std::optional<std::string> &expected);

} // namespace TestSupport
