#include "parser_texts.h"

#include <regex>
#include <vector>

#include "messages.h"

namespace dq4410cli {

namespace {

// "dq4410 dat export": the command whose --help tells what it takes.
std::string CommandPath(const CLI::App& app) {
    std::string path = app.get_name().empty() ? "dq4410" : app.get_name();
    const CLI::App* level = &app;
    while (true) {
        const std::vector<CLI::App*> parsed = level->get_subcommands();
        if (parsed.empty()) break;
        level = parsed.front();
        path += " " + level->get_name();
    }
    return path;
}

bool Match(const std::string& text, const char* pattern, std::smatch* m) {
    return std::regex_match(text, *m, std::regex(pattern));
}

// CLI11's English sentence as the tool says it. Told apart by their words:
// an error's kind name is not always its class's (an unexpected argument
// under a subcommand carries the subcommand's name).
std::string Translate(const std::string& kind, const std::string& what, const std::string& help) {
    std::smatch m;
    if (Match(what, "The following arguments? (?:was|were) not expected: (.*)", &m))
        return Format(_("not expected: %s (see %s --help)"), m[1].str().c_str(), help.c_str());
    if (Match(what, "A subcommand is required|Requires at least \\d+ subcommands", &m))
        return Format(_("a command is needed (see %s --help)"), help.c_str());
    if (Match(what, "(.+) is required", &m))
        return Format(_("%s is needed (see %s --help)"), m[1].str().c_str(), help.c_str());
    if (Match(what, "(.+): \\d+ required \\S+ missing", &m))
        return Format(_("%s needs a value (see %s --help)"), m[1].str().c_str(), help.c_str());
    if (Match(what, "Expected (?:exactly|at least) \\d+ arguments? to (.+), got \\d+", &m))
        return Format(_("%s: too many or too few values (see %s --help)"), m[1].str().c_str(),
                      help.c_str());
    if (Match(what, "Could not convert: (.+) = (.*)", &m))
        return Format(_("%s '%s': not a value it takes (see %s --help)"), m[1].str().c_str(),
                      m[2].str().c_str(), help.c_str());
    if (Match(what, "The value (.*) is not an allowed value for (.+)", &m))
        return Format(_("%s '%s': not a value it takes (see %s --help)"), m[2].str().c_str(),
                      m[1].str().c_str(), help.c_str());
    if (Match(what, "(.+): (?:too many inputs for a flag|Should be true/false or a number)", &m))
        return Format(_("%s takes no value (see %s --help)"), m[1].str().c_str(), help.c_str());
    // The tool's own checks (args.h) already speak the user's language:
    // "--count: '-5': ..." reads "--count '-5': ...".
    if (kind == "ValidationError" && Match(what, "([^ :]+): ((?:'|\xE2\x80\x9C).*)", &m))
        return m[1].str() + " " + m[2].str();
    return what;
}

// Each command that takes options, under its whole name ("dq4410 dat
// export:", a heading help2man makes a subsection of), its description and
// its options indented below it.
void AppendCommands(std::string& out, const CLI::App& app, const std::string& path) {
    const auto formatter = std::dynamic_pointer_cast<CLI::Formatter>(app.get_formatter());
    if (!formatter) return;
    for (const CLI::App* sub : app.get_subcommands({})) {
        const std::string name = path + " " + sub->get_name();
        if (!sub->get_subcommands({}).empty()) {
            AppendCommands(out, *sub, name);
            continue;
        }
        out += "\n" + name + ":\n  " + sub->get_description() + "\n\n";
        for (const CLI::Option* option : sub->get_options())
            if (option != sub->get_help_ptr() && !option->nonpositional())
                out += formatter->make_option(option, true);
        for (const CLI::Option* option : sub->get_options())
            if (option != sub->get_help_ptr() && option->nonpositional())
                out += formatter->make_option(option, false);
    }
}

}  // namespace

std::string AllCommandsHelp(const CLI::App& app) {
    std::string out = app.help();
    AppendCommands(out, app, app.get_name());
    return out;
}

std::string ParseErrorLine(const CLI::App& app, const CLI::Error& e) {
    return "dq4410: " + Translate(e.get_name(), e.what(), CommandPath(app)) + "\n";
}

void ParserTextsOfSubcommands(CLI::App& app) {
    // A subcommand makes its -h before it takes the defaults of its parent.
    for (CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; })) {
        if (CLI::Option* help = sub->get_help_ptr()) help->group(_("Options"));
        ParserTextsOfSubcommands(*sub);
    }
}

void SetUpParserTexts(CLI::App& app, const std::string& version) {
    const std::shared_ptr<CLI::FormatterBase> formatter = app.get_formatter();
    // The frame's words. The value names (TEXT, UINT) and REQUIRED stay as
    // they are, like a man page's FILE: the option column stays aligned.
    for (const char* label :
         {N_("Usage"), N_("OPTIONS"), N_("Positionals"), N_("SUBCOMMAND"), N_("SUBCOMMANDS")})
        formatter->label(label, Tr(label));
    app.option_defaults()->group(_("Options"));
    app.group(_("Subcommands"));
    app.set_help_flag("-h,--help", _("Print this help message and exit"));
    app.set_version_flag("--version", version, _("Display program version information and exit"));
    app.failure_message([](const CLI::App* at, const CLI::Error& e) { return ParseErrorLine(*at, e); });
}

}  // namespace dq4410cli
