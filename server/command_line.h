// The command lines of the programs around the card server (CLI11):
// dq4410-simd, dq4410d, dq4410-simctl and dq4410-usbsim report a bad command
// line, --help and --version one way, and read counts and the device
// directory alike. Header-only; a program that includes it links CLI11.
#pragma once

#include <cstdio>
#include <string>

#include <CLI/CLI.hpp>

namespace dq4410::server {

// Parses argv[0..argc). --help prints `usage` on stdout and ends with 0,
// --version "PROGRAM VERSION" likewise; a bad command line prints
// "PROGRAM: why" and the usage on stderr and ends with 2. Returns -1 when the
// program goes on.
inline int parseCommandLine(CLI::App& app, const char* program, const char* usage, int argc,
                            const char* const* argv) {
    app.set_version_flag("--version", std::string(program) + " " + DQ4410_VERSION);
    try {
        app.parse(argc, argv);
        return -1;
    } catch (const CLI::CallForHelp&) {
        std::fputs(usage, stdout);
        return 0;
    } catch (const CLI::CallForVersion& e) {
        std::printf("%s\n", e.what());
        return 0;
    } catch (const CLI::ParseError& e) {
        std::fprintf(stderr, "%s: %s\n%s", program, e.what(), usage);
        return 2;
    }
}

// A decimal count within min..max, written with digits only (CLI11 alone would
// take "010" as octal and "0x10" as hex).
inline CLI::Validator decimalCount(unsigned long min, unsigned long max, const std::string& needs) {
    return CLI::Validator(
        [min, max, needs](std::string& text) -> std::string {
            if (text.empty() || text.size() > 10 ||
                text.find_first_not_of("0123456789") != std::string::npos)
                return needs;
            const unsigned long v = std::stoul(text);
            if (v < min || v > max) return needs;
            text = std::to_string(v);
            return {};
        },
        "");
}

// --dir DIR: the device directory, never empty.
inline CLI::Option* addDirOption(CLI::App& app, std::string& dir) {
    return app.add_option("--dir", dir)
        ->type_name("DIR")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)
        ->check(CLI::Validator(
            [](const std::string& text) {
                return text.empty() ? std::string("needs a directory") : std::string();
            },
            ""));
}

}  // namespace dq4410::server
