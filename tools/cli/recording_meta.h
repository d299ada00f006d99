// What a recording's header has no room for (a capture's trigger, a group's
// start skew) goes into a small JSON file beside it: "run.dat" -> "run.dat.json".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dq4410cli {

// A flat JSON object built field by field, in order.
class JsonObject {
public:
    JsonObject& Text(const std::string& key, const std::string& value);
    JsonObject& Number(const std::string& key, double value);
    JsonObject& Integer(const std::string& key, int64_t value);
    JsonObject& Raw(const std::string& key, const std::string& json);  // an object or array already built
    std::string str() const;                                           // "{...}"
    static std::string Quote(const std::string& text);

private:
    std::vector<std::string> m_fields;
};

// Writes `json` to recording + ".json" (through a temporary file renamed
// into place); throws LibraryError (file creation failed) with the reason.
void WriteRecordingMetadata(const std::string& recording, const std::string& json);

// Seconds since the epoch as local ISO 8601 with its offset, to the microsecond.
std::string IsoTime(double epochSeconds);
// The wall clock now, seconds since the epoch.
double WallNow();

}  // namespace dq4410cli
