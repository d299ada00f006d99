// The export formats as the tool uses them: the library's volts for the
// shared writers, the format chosen by --format or by the output's
// extension, and a writer opened on an OutputFile or standard output.
#pragma once

#include <memory>
#include <string>

#include <CLI/CLI.hpp>

#include "export_formats.h"
#include "output_file.h"

namespace dq4410cli {

// The library's DQ4410_AI_ConvLsbToVolt, a chunk at a time.
formats::ToVolts LibraryVolts();

// --format NAME if given, else the format of `path`'s extension, else
// `fallback`; throws UsageError naming the formats there are.
const formats::FormatInfo& ChooseFormat(const std::string& given, const std::string& path,
                                        const char* fallback);

// record's format: --format NAME, else by -o's extension, else dat; a
// sigrok session (written whole at the end) is refused.
const formats::FormatInfo& RecordFormat(const std::string& given, const std::string& output);
// record's --format option.
void AddRecordFormatOption(CLI::App* sub, std::string& format);

// Opens `writer` on `out` (its temporary file, or the special file written
// in place), or on standard output when `out` is null. Throws UsageError for
// a format that needs a regular file, LibraryError when it cannot be created.
void OpenWriter(formats::SampleWriter& writer, const formats::FormatInfo& format, OutputFile* out);

// The writer's failure as LibraryError (file creation failed).
[[noreturn]] void ThrowWriterFailure(const formats::SampleWriter& writer, const std::string& name);

}  // namespace dq4410cli
