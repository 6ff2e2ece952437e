/*
 * Turns a zmr: URL into one action of the tray. Serve checks the URL's form and hands the text
 * after the scheme to Run, which compares it with the known commands in order and either acts at
 * once or goes through Confirmed, which holds the action until the user answers. The caller's
 * callback moves with the work: Confirmed takes it over from Serve, and in the other cases Serve
 * runs it before returning. The sync, merge and unsubscribe commands look the project up by name
 * before the question is shown, so an unknown project never leads to a question.
 */
#include "client/statusapp/urlcommands/UrlCommands.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <utility>

#include "client/common/agents/ProgramLog.h"
#include "client/statusapp/events/OpenRequests.h"

namespace velko::statusapp {

using client::LogLine;

namespace {

constexpr const char* kDashboardFormat = "%@/directnavigation?view=dashboard&ticket=%@";
constexpr const char* kAutologinFormat = "%@/web/front/ticketlogin.jsp?ticket=%@";

// rfind from position 0 can only match at the very start, so the rest of a long text is not
// searched.
bool StartsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// Gives -1 for anything but a hex digit, which PercentDecoded uses to leave a malformed sequence
// alone. For example 'b' gives 11.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A URL as the desktop hands it over: a scheme, ":", and no blank or control character.
bool IsValidUrl(const std::string& url, std::string& scheme, std::string& rest) {
    // For "zmr:status" the colon is at 3, so the scheme becomes "zmr" and the rest "status". Both
    // outputs are written only once the whole URL has passed.
    const size_t colon = url.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    if (!std::isalpha(static_cast<unsigned char>(url[0]))) return false;
    for (size_t i = 0; i < colon; ++i) {
        // The cast matters: isalnum is undefined for the negative values that bytes above 0x7f
        // have where char is signed.
        const unsigned char c = static_cast<unsigned char>(url[i]);
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
    }
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7f) return false;
    scheme = url.substr(0, colon);
    // Lower case lets Serve recognise "ZMR:" as well; the rest keeps its case, because the
    // commands are matched case-sensitively.
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    rest = url.substr(colon + 1);
    return true;
}

// The parameters of a project command: split at "&", each at "=" into the key (before the first
// "=") and the value (up to a second "="). A parameter without "=" has no value.
struct SParameter {
    std::string key;
    // Unset without "=", but set and empty for "key=", so a caller can tell the two apart.
    std::optional<std::string> value;
};

// Gives at least one entry, even for an empty text. "EPF?create=Plans&from=/srv/plans" gives the
// keys "EPF?create" and "from": the command's own name is part of the first key, and CreateCommand
// and MergeCommand compare it that way.
std::vector<SParameter> Parameters(const std::string& text) {
    std::vector<SParameter> list;
    size_t start = 0;
    while (true) {
        const size_t end = text.find('&', start);
        const std::string part = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        SParameter parameter;
        const size_t equal = part.find('=');
        if (equal == std::string::npos) {
            parameter.key = part;
        } else {
            parameter.key = part.substr(0, equal);
            const size_t second = part.find('=', equal + 1);
            parameter.value = part.substr(equal + 1, second == std::string::npos ? std::string::npos : second - equal - 1);
        }
        list.push_back(std::move(parameter));
        if (end == std::string::npos) break;
        // A "&" at the end makes start equal to the size, which substr allows; the last entry then
        // has an empty key and no value.
        start = end + 1;
    }
    return list;
}

// The log never holds the password a create command may carry.
std::string ForLog(const std::string& decoded) {
    std::string text = decoded;
    size_t at = 0;
    while ((at = text.find("password=", at)) != std::string::npos) {
        // 9 is the length of "password=". The search goes on behind the key, so the same one is
        // not found again and the loop ends; "password=abc&from=/x" becomes
        // "password=***&from=/x".
        at += 9;
        const size_t end = text.find('&', at);
        text.replace(at, end == std::string::npos ? std::string::npos : end - at, "***");
    }
    return text;
}

void WrongFormat(const std::string& decoded, const std::string& usage) {
    LogLine("Wrong format: " + ForLog(decoded) + " for command: " + usage);
}

bool IsFolder(const std::string& path) {
    struct stat st {};
    // stat follows symbolic links, so a link to a folder counts as one; a failed call counts as no
    // folder.
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The boolean reading of a text: leading blanks and a sign with zeros skipped, then "Y", "y",
// "T", "t" or a digit 1-9 is true; the rest of the text does not matter.
bool BoolValue(const std::string& text) {
    // For example "007" is true because of its 7, while "-0", "no" and an empty text are false.
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    while (i < text.size() && text[i] == '0') ++i;
    if (i == text.size()) return false;
    const char c = text[i];
    return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// Gives "account 2" for one id and "accounts 1, 2" for two. Run returns before this on an empty
// list, which would leave the sentence without an id.
std::string AccountsText(const std::vector<std::string>& agents) {
    if (agents.size() == 1) return "account " + agents.front();
    std::string text = "accounts ";
    for (size_t i = 0; i < agents.size(); ++i) text += (i ? ", " : "") + agents[i];
    return text;
}

}  // namespace

// "loglevel?4+2" gives "2". "initagent+" gives an empty id, which differs from no id: AgentsFor
// then looks for an account of that name instead of taking them all.
std::optional<std::string> ReadAgentId(const std::string& specifier) {
    const size_t plus = specifier.find('+');
    if (plus == std::string::npos || plus == 0) return std::nullopt;
    return specifier.substr(plus + 1);
}

std::string PercentDecoded(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // Both digits must be there, so a "%4" at the end is copied as it stands. The text is
        // decoded in one pass and the result is not read again: "%2541" becomes "%41", not "A".
        if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

CUrlCommands::CUrlCommands(IUrlCommandActions& actions, IUrlConfirmation& confirmation)
    : m_Actions(actions), m_Confirmation(confirmation) {}

// Releasing m_Alive here makes the weak pointers held by open questions expire, which is how a
// late answer learns that the object is gone.
CUrlCommands::~CUrlCommands() = default;

void CUrlCommands::Serve(const std::string& url, std::function<void(SServed)> done) {
    // Shared, because Run sets the flag in it and the callback may read it after Serve has
    // returned.
    auto served = std::make_shared<SServed>();
    TDone finish = [done = std::move(done), served] {
        if (done) done(*served);
    };
    std::string scheme;
    std::string specifier;
    if (url.empty()) {
        // Nothing to serve.
    } else if (!IsValidUrl(url, scheme, specifier)) {
        LogLine("Cannot Handle URL event: " + url);
    } else if (scheme == "zmr") {
        LogLine("INFO: URL command: " + ForLog(PercentDecoded(specifier)));
        Run(specifier, *served, finish);
    }
    // Confirmed empties finish when it takes the callback over, so it runs here only when no
    // question was asked: for an empty, refused or unknown URL, a failed command, or one that
    // acted at once.
    if (finish) finish();
}

// No id means every account, a known id that one alone, and an unknown id none, so a mistyped id
// never widens the command to all accounts. Callers must expect an empty list.
std::vector<std::string> CUrlCommands::AgentsFor(const std::string& specifier) const {
    const std::vector<std::string> all = m_Actions.AgentIds();
    const std::optional<std::string> id = ReadAgentId(specifier);
    if (!id) return all;
    if (std::find(all.begin(), all.end(), *id) == all.end()) {
        LogLine("INFO: URL command for an unknown account: " + specifier);
        return {};
    }
    return {*id};
}

// The action runs after the calling command has returned, so it must own copies of its values and
// may refer only to objects that outlive this one, such as the actions.
void CUrlCommands::Confirmed(SUrlConfirmation question, std::function<void()> action, TDone& done) {
    LogLine("INFO: URL command waits for the user: " + question.title);
    // std::exchange leaves the caller's done empty, which keeps Serve from running it a second
    // time.
    m_Confirmation.Confirm(question, [alive = std::weak_ptr<int>(m_Alive), action = std::move(action),
                                      done = std::exchange(done, {}), title = question.title](bool confirmed) {
        // Tested before anything else; once the object is gone, neither the action nor done runs.
        if (alive.expired()) return;
        if (confirmed) {
            action();
        } else {
            LogLine("INFO: URL command cancelled: " + title);
        }
        // Runs after a refusal too, so the caller learns that the command is over whatever the
        // answer was.
        if (done) done();
    });
}

// A branch that returns early or asks nothing leaves done untouched, and Serve then runs it. A
// text that fits no branch falls through without a log line of its own.
void CUrlCommands::Run(const std::string& specifier, SServed& served, TDone& done) {
    const std::string& s = specifier;
    IUrlCommandActions& a = m_Actions;
    if (StartsWith(s, "loglevel?")) {
        // Just one digit is read: "loglevel?4+2" means level 4 for account 2, and "loglevel?12"
        // means level 1. A missing digit or another character there gives level 0.
        const char digit = s.size() > 9 ? s[9] : '\0';
        const int level = std::isdigit(static_cast<unsigned char>(digit)) ? digit - '0' : 0;
        const std::vector<std::string> agents = AgentsFor(s);
        if (agents.empty()) return;
        Confirmed({"Change the log level?",
                   "The log level of " + AccountsText(agents) + " becomes " + std::to_string(level) + ".",
                   "Change Log Level", false},
                  [&a, agents, level] {
                      // The ids are a copy of those named in the question, so an account added
                      // while it was open is not touched.
                      for (const std::string& id : agents) a.ChangeLogLevel(level, id);
                  },
                  done);
    } else if (s == "xml") {
        a.OpenConfigFolders();
    } else if (s == "log" || s == "showlog") {
        a.OpenAgentLog();
    } else if (s == "allfiles") {
        Confirmed({"Create a diagnostic archive?",
                   "An archive of every account's configuration and log files is made for support.", "Create Archive",
                   false},
                  [&a] { a.CreateAllFilesZip(); }, done);
    } else if (StartsWith(s, "initagent")) {
        const std::vector<std::string> agents = AgentsFor(s);
        // Without an account there is nothing to ask about; this covers an unknown id as well as a
        // tray with no accounts.
        if (agents.empty()) return;
        Confirmed({"Reinitialize " + AccountsText(agents) + "?",
                   "The agent of " + AccountsText(agents) +
                       " stops, its local database and caches are deleted (its settings stay), and it starts "
                       "again to rebuild them from the service. This cannot be undone.",
                   "Reinitialize", true},
                  [&a, agents] {
                      for (const std::string& id : agents) a.ReinitializeAgent(id);
                  },
                  done);
    } else if (s == "exit") {
        Confirmed({"Quit Brimo Quillfen?", "Backup and sync stop until Brimo Quillfen is started again.", "Quit",
                   false},
                  [&a] { a.Quit(); }, done);
    } else if (StartsWith(s, "edit")) {
        LogLine("This function is no longer supported: " + s);
    } else if (StartsWith(s, "backup_config")) {
        // An unknown id gives an empty list, so no window opens.
        for (const std::string& id : AgentsFor(s)) a.OpenSharingWindow(id);
    } else if (s == "open") {
        a.OpenPreferences();
    } else if (s == "status") {
        a.ShowTransfers();
    } else if (s == "autologin") {
        served.autologin = true;
        // Set before the page is launched and not cleared again by this class.
        if (m_Launching) m_WantTerminate = true;
        a.LaunchUrl(kAutologinFormat, std::string());
    } else if (s == "about") {
        a.OpenAboutPreferences();
    } else if (s == "debug") {
        a.OpenDebugPreferences();
    } else if (StartsWith(s, "dashboard")) {
        const std::optional<std::string> id = ReadAgentId(s);
        // Only an id that was given and is unknown stops the command. Without one, an empty id
        // goes on and stands for the first account, so a single page opens rather than one for
        // each account.
        if (id && AgentsFor(s).empty()) return;
        a.LaunchUrl(kDashboardFormat, id.value_or(std::string()));
    } else if (s == "lockedFilesWindow") {
        a.ShowLockedFiles();
    } else if (s == "fixPermissionViolationsWindow") {
        a.ShowFixPermissions();
    } else if (s == "projectLoaderWindow") {
        a.ShowProjectLoader();
    } else if (s == "NoGreens" || s == "YesGreens") {
        const bool on = s == "YesGreens";
        Confirmed({on ? "Show the green check marks?" : "Hide the green check marks?",
                   std::string("Synced files ") + (on ? "show" : "no longer show") +
                       " a green check mark in the file manager, for every account.",
                   on ? "Show Check Marks" : "Hide Check Marks", false},
                  [&a, on] { a.ProcessGreenCheckmarks(on); }, done);
    } else if (StartsWith(s, "calc-synced=")) {
        // 12 is the length of "calc-synced=". The offsets 16, 25, 21 and 23 below are the lengths
        // of their prefixes in the same way, so a changed command text needs its number changed
        // with it.
        const bool on = BoolValue(s.substr(12));
        Confirmed({on ? "Count synced files?" : "Stop counting synced files?",
                   std::string("The next list of subscribed projects ") + (on ? "counts" : "does not count") +
                       " the files already synced. The choice lasts until Brimo Quillfen quits.",
                   on ? "Count" : "Stop Counting", false},
                  [&a, on] { a.SetCalculateSynced(on); }, done);
    } else if (StartsWith(s, "openfile?fileid=")) {
        // The id goes on as written, without percent-decoding, unlike the paths of the shell
        // commands.
        a.RequestFileInfo(s.substr(16));
    } else if (StartsWith(s, "shellOpenFolder?folderid=")) {
        ShellCommand(PercentDecoded(s.substr(25)), false, true);
    } else if (StartsWith(s, "shellEditFile?fileid=")) {
        ShellCommand(PercentDecoded(s.substr(21)), false, true);
    } else if (StartsWith(s, "shellOpenSelect?fileid=")) {
        ShellCommand(PercentDecoded(s.substr(23)), true, false);
    } else if (StartsWith(s, "EPF?create=")) {
        CreateCommand(s, done);
    } else if (StartsWith(s, "EPF?sync=")) {
        SyncCommand(s, done);
    } else if (StartsWith(s, "EPF?merge=")) {
        MergeCommand(s, done);
    } else if (StartsWith(s, "MPF?sync=")) {
        MasterSyncCommand(s, done);
    } else if (StartsWith(s, "unsubscribe=")) {
        UnsubscribeCommand(s, 12, done);
    } else if (StartsWith(s, "MPF?unsync=")) {
        UnsubscribeCommand(s, 11, done);
    } else if (s == "unsnooze") {
        a.Unsnooze();
    }
}

void CUrlCommands::ShellCommand(const std::string& path, bool reveal, bool forEditing) {
    // The roots are asked for on each command, so the folder of a project subscribed a moment ago
    // already counts.
    const CResult<std::string> checked = CheckOpenablePath(path, m_Actions.OpenableRoots(), forEditing);
    if (!checked) {
        LogLine("INFO: URL command not served: " + checked.Error().Text());
        return;
    }
    // The path that goes on is the one the check returned, not the one from the URL.
    if (reveal)
        m_Actions.RevealPath(*checked);
    else
        m_Actions.OpenPath(*checked);
}

// Logs a failed lookup itself, so the commands that use it simply return.
std::optional<SUrlProject> CUrlCommands::Project(const std::string& name) const {
    std::optional<SUrlProject> project = m_Actions.ProjectWithName(name);
    if (!project) LogLine("Project name: " + name + " not found");
    return project;
}

void CUrlCommands::CreateCommand(const std::string& specifier, TDone& done) {
    const std::string decoded = PercentDecoded(specifier);
    const char* usage = "EPF?create=project&from=path&owner=<ownerid>&password=<ownerpassword>";
    std::string name;
    std::string path;
    for (const SParameter& p : Parameters(decoded)) {
        // One parameter without "=" refuses the whole command, and so does a "&" at the end, since
        // it adds an empty parameter.
        if (!p.value) return WrongFormat(decoded, usage);
        if (p.key == "EPF?create")
            name = *p.value;
        else if (p.key == "from")
            path = *p.value;
        else if (p.key != "owner" && p.key != "password")
            return WrongFormat(decoded, usage);
    }
    // Must come before the next test, which reads the first character of path.
    if (name.empty() || path.empty()) return WrongFormat(decoded, usage);
    // The agent reads a local folder: an existing one, named in full.
    if (path[0] != '/' || !IsFolder(path)) {
        LogLine("INFO: URL command not served: no folder " + path);
        return;
    }
    Confirmed({"Create the project " + Quoted(name) + "?",
               "A new project named " + Quoted(name) + " is made from the folder " + Quoted(path) +
                   ": every file in it is uploaded to the service and shared with the project's members.",
               "Create Project", false},
              [a = &m_Actions, path, name] { a->CreateProject(path, name); }, done);
}

void CUrlCommands::SyncCommand(const std::string& specifier, TDone& done) {
    const std::string decoded = PercentDecoded(specifier);
    const char* usage = "EPF?sync=project&to=path";
    // Split by hand instead of with Parameters, so the name may hold "&" or "=":
    // "EPF?sync=R&D&to=/srv/rd" gives "R&D" and "/srv/rd". Everything behind the first "&to="
    // belongs to the path.
    const size_t to = decoded.find("&to=");
    if (to == std::string::npos) return WrongFormat(decoded, usage);
    // 9 is the length of "EPF?sync=". That prefix has no "%" for decoding to change and holds no
    // "&to=", so to is at least 9 and the length cannot wrap.
    const std::string name = decoded.substr(9, to - 9);
    const std::string path = decoded.substr(to + 4);
    if (name.empty() || path.empty()) return WrongFormat(decoded, usage);
    if (path[0] != '/') return WrongFormat(decoded, usage);
    const std::optional<SUrlProject> project = Project(name);
    if (!project) return;
    // The action keeps a copy of the project found now, so its id decides what is synced even if
    // the list changes before the answer.
    Confirmed({"Sync the project " + Quoted(name) + "?",
               "The project " + Quoted(name) + " is synced to the folder " + Quoted(path) +
                   ": its files are downloaded there and changes there are uploaded.",
               "Sync Project", false},
              [a = &m_Actions, project = *project, path] { a->SubscribeProject(project, path, std::nullopt); }, done);
}

void CUrlCommands::MergeCommand(const std::string& specifier, TDone& done) {
    const std::string decoded = PercentDecoded(specifier);
    const char* usage = "EPF?merge=project&to=path&opt=option";
    std::string name;
    std::string path;
    std::string option;
    // The parameters may come in any order, and a repeated key overwrites the earlier value.
    for (const SParameter& p : Parameters(decoded)) {
        if (!p.value) return WrongFormat(decoded, usage);
        if (p.key == "EPF?merge")
            name = *p.value;
        else if (p.key == "to")
            path = *p.value;
        else if (p.key == "opt")
            option = *p.value;
        else
            WrongFormat(decoded, usage);  // the rest is still read
    }
    // The tests for empty texts come first, so path[0] is read only when there is a first
    // character.
    if (name.empty() || path.empty() || option.empty() || path[0] != '/') return WrongFormat(decoded, usage);
    const std::optional<SUrlProject> project = Project(name);
    if (!project) return;
    // The option is shown to the user and passed on exactly as it was written in the URL.
    Confirmed({"Sync the project " + Quoted(name) + " into an existing folder?",
               "The project " + Quoted(name) + " is synced into the existing folder " + Quoted(path) +
                   " with the merge option " + Quoted(option) +
                   ": the folder's files and the project's are merged, and changes there are uploaded.",
               "Merge and Sync", false},
              [a = &m_Actions, project = *project, path, option] { a->SubscribeProject(project, path, option); },
              done);
}

void CUrlCommands::MasterSyncCommand(const std::string& specifier, TDone& done) {
    const std::string decoded = PercentDecoded(specifier);
    // All text after the 9 characters of "MPF?sync=" is the name, so "&" and "=" may be part of
    // it. Run has matched the prefix, so the start is never past the end.
    const std::string name = decoded.substr(9);
    if (name.empty()) return WrongFormat(decoded, "MPF?sync=projectname");
    const std::optional<SUrlProject> project = Project(name);
    if (!project) return;
    // No path is passed on, which marks a sync into the master project folder as against
    // SyncCommand's chosen one, and no merge option either.
    Confirmed({"Sync the project " + Quoted(name) + "?",
               "The project " + Quoted(name) +
                   " is synced to a folder of its own in the master project folder: its files are downloaded there "
                   "and changes there are uploaded.",
               "Sync Project", false},
              [a = &m_Actions, project = *project] { a->SubscribeProject(project, std::nullopt, std::nullopt); }, done);
}

// Serves two spellings of one command; prefixLength is 12 for "unsubscribe=" and 11 for
// "MPF?unsync=", and must match the text that Run compared.
void CUrlCommands::UnsubscribeCommand(const std::string& specifier, size_t prefixLength, TDone& done) {
    const std::string decoded = PercentDecoded(specifier);
    // "unsubscribe=Plans" gives "Plans". The min keeps substr from throwing should the text be
    // shorter than the prefix.
    const std::string name = decoded.substr(std::min(prefixLength, decoded.size()));
    // The length also tells which spelling was used, and so which usage text is logged.
    if (name.empty()) return WrongFormat(decoded, prefixLength == 12 ? "unsubscribe=project" : "MPF?unsync=");
    const std::optional<SUrlProject> project = Project(name);
    if (!project) return;
    // Only the id is kept for the action, as the unsubscribe call takes nothing else; the name
    // serves the question alone.
    Confirmed({"Stop syncing the project " + Quoted(name) + "?",
               "The project " + Quoted(name) +
                   " is no longer synced to this computer: changes on either side no longer reach the other.",
               "Stop Syncing", false},
              [a = &m_Actions, id = project->id] { a->UnsubscribeProject(id); }, done);
}

}  // namespace velko::statusapp
