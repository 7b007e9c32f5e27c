// What the programs share of CLI11: their --help laid out with the usage
// lines first, and CLI11's parse errors in the words the programs use.
// Header-only and C++14, as lp_simulator is built.
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <utility>
#include <vector>

namespace cmdline {

// The help text as a man page opens: the usage lines, then what the program
// does (the app's description), the options, their help starting at
// `column`, and the footer.
class UsageFirst : public CLI::Formatter {
 public:
  UsageFirst(std::string usage, size_t column) : usage_(std::move(usage)) { column_width(column); }

  std::string make_help(const CLI::App* app, std::string, CLI::AppFormatMode mode) const override {
    return usage_ + "\n" + make_description(app) + make_groups(app, mode) + "\n" + make_footer(app);
  }

 private:
  std::string usage_;
};

inline bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// What parsing found: a call for --help, an error in one line, or neither.
// Arguments CLI11 could not place are left in app.remaining() for the
// program to name (the app allows extras).
struct Parsed {
  bool help = false;
  std::string error;
};

// Parses `args` (argv without the program name) with `app`.
inline Parsed parse(CLI::App& app, const std::vector<std::string>& args) {
  // CLI11 takes the arguments last first. It reads "--name=" as "--name"
  // and would take the next argument as the value: an empty value given
  // to an option that takes one stays an empty value.
  std::vector<std::string> reversed;
  for (auto it = args.rbegin(); it != args.rend(); ++it) {
    const std::string& arg = *it;
    const std::string name = arg.substr(0, arg.size() - 1);
    const CLI::Option* opt = arg.size() > 3 && arg.compare(0, 2, "--") == 0 && arg.back() == '='
                                 ? app.get_option_no_throw(name)
                                 : nullptr;
    if (opt != nullptr && opt->get_items_expected_max() > 0) {
      reversed.emplace_back();
      reversed.push_back(name);
    } else {
      reversed.push_back(arg);
    }
  }
  Parsed out;
  try {
    app.parse(std::move(reversed));
  } catch (const CLI::CallForHelp&) {
    out.help = true;
  } catch (const CLI::ParseError& e) {
    out.error = e.what();  // "--side is required"
    if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) != nullptr) {
      // It names the option first: the arguments ran out before its value
      // ("--port: 1 required INT missing"), or a flag got one ("x was given
      // a disallowed flag override", the name without its dashes).
      std::string name = out.error.substr(0, out.error.find_first_of(": "));
      if (name.compare(0, 1, "-") != 0) name.insert(0, name.size() == 1 ? "-" : "--");
      if (endsWith(out.error, " missing")) out.error = name + " needs a value";
      if (endsWith(out.error, " flag override")) out.error = name + " takes no value";
    }
  }
  return out;
}

}  // namespace cmdline
