/*
 * Maps a format name or a path's extension to a row of one fixed table, and a Format value to a
 * new writer. Both lookups meet in FindFormat, so spellings and letter case are treated alike for
 * names and extensions. The caller takes the row's format to MakeWriter, which hands over
 * ownership of an unopened writer.
 */
#include "export_formats.h"

#include <algorithm>
#include <cctype>

#include "dat_sample_writer.h"
#include "hdf5_writer.h"
#include "sigrok_writer.h"
#include "table_writer.h"
#include "wav_writer.h"

namespace formats {

const std::vector<FormatInfo>& Formats() {
    // Built on the first call and never changed, so the row pointers handed out by the lookups
    // stay valid while the program runs.
    static const std::vector<FormatInfo> table = {
        {Format::Csv, "csv", ".csv", "CSV", "spreadsheets, Python's csv, numpy.loadtxt, pandas", true,
         false},
        {Format::Tsv, "tsv", ".tsv", "TSV", "spreadsheets, awk, numpy.loadtxt, pandas", true, false},
        {Format::Wav, "wav", ".wav", "WAV, 32-bit float", "sox/soxi, Audacity, Python's wave, scipy", true,
         true},
        {Format::Sigrok, "sr", ".sr", "sigrok session", "PulseView, sigrok-cli", false, true},
        {Format::Hdf5, "h5", ".h5", "HDF5", "h5py, h5dump, MATLAB, HDFView", false, false},
        {Format::Dat, "dat", ".dat", "recording (.dat)", "Morvik's replay window, dq4410 dat", true, false},
    };
    return table;
}

const FormatInfo* FindFormat(const std::string& name) {
    std::string n = name;
    // The lambda takes unsigned char because tolower is undefined for negative values other than
    // EOF.
    std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if (n == "hdf5" || n == "hdf") n = "h5";
    if (n == "srzip" || n == "sigrok") n = "sr";
    for (const FormatInfo& f : Formats())
        if (n == f.name) return &f;
    return nullptr;
}

const FormatInfo* FormatOfPath(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    const std::size_t dot = path.find_last_of('.');
    // A dot before the last slash belongs to a directory: "/a.b/run" has its dot at 2 and slash at
    // 4, so it has no extension.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return nullptr;
    return FindFormat(path.substr(dot + 1));
}

std::string FormatNames() {
    std::string names;
    for (const FormatInfo& f : Formats()) names += (names.empty() ? "" : ", ") + std::string(f.name);
    return names;
}

std::unique_ptr<SampleWriter> MakeWriter(Format format, RecordingInfo info, ToVolts toVolts) {
    switch (format) {
    case Format::Csv:
        return std::make_unique<TableWriter>(std::move(info), std::move(toVolts), ',');
    case Format::Tsv:
        return std::make_unique<TableWriter>(std::move(info), std::move(toVolts), '\t');
    case Format::Wav:
        return std::make_unique<WavWriter>(std::move(info), std::move(toVolts));
    case Format::Sigrok:
        return std::make_unique<SigrokWriter>(std::move(info), std::move(toVolts));
    case Format::Hdf5:
        return std::make_unique<Hdf5Writer>(std::move(info), std::move(toVolts));
    case Format::Dat:
        return std::make_unique<DatSampleWriter>(std::move(info), std::move(toVolts));
    }
    // Reached only by a value outside the enumerators.
    return nullptr;
}

}  // namespace formats
