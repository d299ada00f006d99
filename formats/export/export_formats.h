// The table of export formats: every program that writes samples out (the
// CLI's dat export, record and read, Morvik's scope panel, the Python
// package) picks its format from here and gets its writer from MakeWriter.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sample_writer.h"

namespace formats {

enum class Format { Csv, Tsv, Wav, Sigrok, Hdf5, Dat };

struct FormatInfo {
    Format format;
    const char* name;       // as given to --format: "csv", "sr", "h5"...
    const char* extension;  // ".csv"
    const char* title;      // "sigrok session"
    const char* openedBy;   // the tools that read it
    bool streams;           // can be written down a pipe
    bool needsVolts;        // holds volts, so the range must have them
};

const std::vector<FormatInfo>& Formats();
// By name ("sr", "h5"...; a few other spellings: "hdf5", "srzip") or nullptr.
const FormatInfo* FindFormat(const std::string& name);
// By a path's extension (".h5", ".hdf5", ".sr", ".wav", ".csv", ".tsv",
// ".dat"), or nullptr.
const FormatInfo* FormatOfPath(const std::string& path);
// "csv, tsv, wav, sr, h5, dat".
std::string FormatNames();

std::unique_ptr<SampleWriter> MakeWriter(Format format, RecordingInfo info, ToVolts toVolts);

}  // namespace formats
