// What the launch-state text must not show: the credentials that a user's
// environment and a program's arguments carry, in the spellings they really
// come in. A report leaves the machine, so the rules lean towards hiding: a
// hidden value that was harmless costs a report little, a shown password
// costs its owner.
#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "VTErrorCreationLib/VTLogicalError.h"

namespace {

constexpr std::string_view kRedacted = "<redacted>";

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
bool isLineEnd(char c) { return c == '\n' || c == '\r'; }
bool isQuote(char c) { return c == '"' || c == '\''; }
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool isLowerOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// Where `needle` (lower case) first occurs in `text`, in any case.
std::size_t findAnyCase(std::string_view text, std::string_view needle) {
    const std::string upperText = upper(text), upperNeedle = upper(needle);
    return upperText.find(upperNeedle);
}

// The words of a name, in upper case: split at "_", "-", "." and where the
// case changes ("githubPat", "GitHubPAT" and "XMLHttpToken" give GITHUB/PAT,
// GIT/HUB/PAT and XML/HTTP/TOKEN).
std::vector<std::string> wordsOfName(std::string_view name) {
    std::vector<std::string> words;
    std::string current;
    auto flush = [&] {
        if (!current.empty()) words.push_back(upper(current));
        current.clear();
    };
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (c == '_' || c == '-' || c == '.') {
            flush();
            continue;
        }
        if (isUpper(c) && !current.empty()) {
            const char before = name[i - 1];
            const bool lowerFollows =
                i + 1 < name.size() && name[i + 1] >= 'a' && name[i + 1] <= 'z';
            if (isLowerOrDigit(before) || (isUpper(before) && lowerFollows)) flush();
        }
        current += c;
    }
    flush();
    return words;
}

// A word that says credential wherever it stands in a word of the name...
constexpr std::array kHeldWords = {"TOKEN",      "SECRET", "PASSWORD", "PASSWD",   "PASSPHRASE",
                                   "CREDENTIAL", "COOKIE", "KEY",      "AUTHORIZ", "AUTHENTIC"};
// ...at either end of one (SSHPASS, DB_PASS, PASSCODE, MYSQL_PWD)...
constexpr std::array kEdgeWords = {"PASS", "PWD"};
// ...or only as a whole word: PATH, PATTERN and COMPAT are no PAT, and
// AUTHOR and XAUTHORITY (a path to a cookie file, not the cookie) no AUTH.
constexpr std::array kWholeWords = {"PAT",   "AUTH",    "OAUTH",    "AUTHN",
                                    "AUTHZ", "SESSION", "SESSIONID"};
// Variables of the shell and the desktop that the rules would catch, whose
// values are plain facts worth seeing in a report.
constexpr std::array kPlainVariables = {"PWD",
                                        "OLDPWD",
                                        "DESKTOP_SESSION",
                                        "XDG_SESSION_ID",
                                        "XDG_SESSION_TYPE",
                                        "XDG_SESSION_CLASS",
                                        "XDG_SESSION_DESKTOP"};

bool wordSaysCredential(const std::string& word) {
    for (std::string_view held : kHeldWords)
        if (word.find(held) != std::string::npos) return true;
    for (std::string_view edge : kEdgeWords)
        if (word.starts_with(edge) || word.ends_with(edge)) return true;
    return std::find(kWholeWords.begin(), kWholeWords.end(), word) != kWholeWords.end();
}

// Options whose value is "user:password", curl's way.
bool takesUserAndPassword(std::string_view option) {
    return option == "-u" || option == "--user" || option == "-U" || option == "--proxy-user";
}

// "user:<redacted>" of "user:password"; a user alone stays.
std::string withoutPassword(std::string_view userAndPassword) {
    const std::size_t colon = userAndPassword.find(':');
    if (colon == std::string_view::npos) return std::string(userAndPassword);
    return std::string(userAndPassword.substr(0, colon + 1)) + std::string(kRedacted);
}

// A name as "NAME=VALUE" spells it outside an option: a shell variable's.
bool isPlainName(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
    });
}

// The user information of one word ("scheme://user:password@host/...", or
// "user:password@host" as proxy variables take it): the range before the
// last "@" of the word, or nothing. The last "@" rather than the end of the
// authority: a password may hold a "/" or a quote that its writer did not
// escape, and taking too much hides part of a host, never part of a password.
std::optional<std::pair<std::size_t, std::size_t>> userInformation(std::string_view word) {
    const std::size_t at = word.rfind('@');
    if (at == std::string_view::npos) return std::nullopt;
    if (const std::size_t scheme = word.find("://"); scheme != std::string_view::npos) {
        if (scheme + 3 > at) return std::nullopt;
        return std::pair{scheme + 3, at};
    }
    // Without a scheme only "user:password@": a mail address stays.
    std::size_t start = 0;
    while (start < at && isQuote(word[start])) ++start;
    const std::string_view before = word.substr(start, at - start);
    if (before.find(':') == std::string_view::npos || before.find('/') != std::string_view::npos)
        return std::nullopt;
    return std::pair{start, at};
}

// The values of the query and fragment parameters of a word whose names say
// credential ("?access_token=...", "#id_token=...").
void addParameterValues(std::string_view word,
                        std::vector<std::pair<std::size_t, std::size_t>>& ranges) {
    std::size_t i = word.find_first_of("?#");
    while (i != std::string_view::npos && i < word.size()) {
        const std::size_t begin = i + 1;
        std::size_t end = begin;
        while (end < word.size() && word[end] != '&' && word[end] != ';' && word[end] != '#' &&
               !isQuote(word[end]))
            ++end;
        const std::string_view parameter = word.substr(begin, end - begin);
        const std::size_t equals = parameter.find('=');
        if (equals != std::string_view::npos &&
            VTLogicalError::namesCredential(parameter.substr(0, equals)) &&
            begin + equals + 1 < end)
            ranges.emplace_back(begin + equals + 1, end);
        i = end < word.size() && !isQuote(word[end]) ? end : std::string_view::npos;
    }
}

// A word with the ranges given replaced by "<redacted>".
std::string replaced(std::string_view word,
                     std::vector<std::pair<std::size_t, std::size_t>> ranges) {
    std::sort(ranges.begin(), ranges.end());
    std::string out;
    std::size_t done = 0;
    for (const auto& [begin, end] : ranges) {
        if (end <= done) continue;
        out.append(word.substr(done, std::max(begin, done) - done));
        out.append(kRedacted);
        done = end;
    }
    out.append(word.substr(done));
    return out;
}

// Goes through texts word by word. What an option says about the word after
// it carries from one text to the next, as from one argument to the next.
class Redactor {
  public:
    enum class Next { Plain, Hidden, PasswordHidden };

    // The argument or value after an option that takes a credential.
    Next next() const { return next_; }
    std::string consumeNext(std::string_view text) {
        const Next next = std::exchange(next_, Next::Plain);
        return next == Next::Hidden ? std::string(kRedacted) : withoutPassword(text);
    }

    std::string redact(std::string_view text) {
        std::string out;
        std::size_t i = 0;
        while (i < text.size()) {
            if (isSpace(text[i])) {
                out += text[i++];
                continue;
            }
            // A quoted value is one word, spaces and all.
            std::size_t end = i + 1;
            if (isQuote(text[i])) {
                end = text.find(text[i], i + 1);
                end = end == std::string_view::npos ? text.size() : end + 1;
            } else {
                while (end < text.size() && !isSpace(text[end])) ++end;
            }
            const std::string_view word = text.substr(i, end - i);
            if (next_ != Next::Plain) {
                out += consumeNext(word);
                i = end;
                continue;
            }
            // An "Authorization:" header: its value runs to the end of the
            // line (or of the quotes around the header).
            constexpr std::string_view kHeader = "authorization:";
            if (const std::size_t header = findAnyCase(word, kHeader);
                header != std::string_view::npos) {
                std::size_t value = i + header + kHeader.size();
                std::size_t stop = value;
                while (stop < text.size() && !isLineEnd(text[stop]) &&
                       !(isQuote(text[i]) && text[stop] == text[i]))
                    ++stop;
                while (value < stop && isSpace(text[value])) ++value;
                out.append(text.substr(i, value - i));
                if (value < stop) out.append(kRedacted);
                i = stop;
                continue;
            }
            out += redactWord(word);
            i = end;
        }
        return out;
    }

  private:
    std::string redactWord(std::string_view word) {
        std::size_t lead = 0;
        while (lead < word.size() && isQuote(word[lead])) ++lead;
        const std::size_t equals = word.find('=');
        if (word[0] == '-' && equals == std::string_view::npos) {
            if (takesUserAndPassword(word))
                next_ = Next::PasswordHidden;
            else if (VTLogicalError::namesCredential(word))
                next_ = Next::Hidden;
            return std::string(word);
        }
        if (equals != std::string_view::npos) {
            const std::string_view name = word.substr(lead, equals - lead);
            const std::string_view value = word.substr(equals + 1);
            const bool option = name.size() > 1 && name[0] == '-';
            if (option && takesUserAndPassword(name))
                return std::string(word.substr(0, equals + 1)) + withoutPassword(value);
            if ((option || isPlainName(name)) && VTLogicalError::namesCredential(name))
                return std::string(word.substr(0, equals + 1)) + std::string(kRedacted);
        }
        if (upper(word) == "BEARER") {
            next_ = Next::Hidden;
            return std::string(word);
        }
        std::vector<std::pair<std::size_t, std::size_t>> ranges;
        if (auto range = userInformation(word); range && range->second > range->first)
            ranges.push_back(*range);
        addParameterValues(word, ranges);
        return replaced(word, std::move(ranges));
    }

    Next next_ = Next::Plain;
};

}  // namespace

bool VTLogicalError::namesCredential(std::string_view name) {
    if (std::find(kPlainVariables.begin(), kPlainVariables.end(), name) != kPlainVariables.end())
        return false;
    const std::vector<std::string> words = wordsOfName(name);
    return std::any_of(words.begin(), words.end(), wordSaysCredential);
}

std::string VTLogicalError::redactedCredentials(std::string_view text) {
    return Redactor().redact(text);
}

std::string VTLogicalError::redactedEnvironmentValue(std::string_view name,
                                                     std::string_view value) {
    if (namesCredential(name)) return std::string(kRedacted);
    return redactedCredentials(value);
}

std::vector<std::string> VTLogicalError::redactedArguments(
    const std::vector<std::string>& arguments) {
    std::vector<std::string> out;
    out.reserve(arguments.size());
    Redactor redactor;
    for (const std::string& argument : arguments) {
        // The value of "--password VALUE" is the whole next argument.
        out.push_back(redactor.next() != Redactor::Next::Plain ? redactor.consumeNext(argument)
                                                               : redactor.redact(argument));
    }
    return out;
}

std::string VTLogicalError::redactedArgument(std::string_view argument) {
    return redactedArguments({std::string(argument)}).front();
}
