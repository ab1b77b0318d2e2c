// Builds the kernel's generated tables: the initcalls, the boot options, the per-CPU variables
// and the exported symbols, each framed by its start and end symbols, as one assembly data
// module. The rows come from the checked-in manifests; the symbols they name come from the
// driver's objects (through nm), so the module refers to every object by the name the linker
// knows. Before writing anything it checks that manifests and objects agree: a prefixed public
// without its row, a row without its public, or a pending row whose object exists fails the
// build, with one line per disagreement.
//
//   gen_tables --nm NM --manifests DIR [--out FILE.S] OBJECT...
//
// Without --out only the check runs.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr unsigned kCpus = 1;                 // NR_CPUS
constexpr unsigned kPendingDataBytes = 512;   // zeroed block behind a pending data export

struct Symbol {
  char type = 0;        // nm's letter
  unsigned long size = 0;
  bool sized = false;
};

struct Initcall {
  int line;
  int level;
  std::string fn;
  std::string wrapper() const { return "QVRX_INITCALL_" + std::to_string(level) + fn; }
};

struct Setup {
  int line;
  std::string handler;
  std::string text;
};

struct PerCpu {
  int line;
  std::string name;
  unsigned long size;
  bool pending;
};

struct Export {
  int line;
  std::string name;
  bool data;
  bool pending;
  std::string target;  // the linker's name of the object, once found
};

std::vector<std::string> errors;

void error(const std::string& where, const std::string& what) { errors.push_back(where + ": " + what); }

// The words of one manifest line, without its comment; a quoted word keeps its blanks.
std::vector<std::string> words_of(const std::string& line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
    if (i >= line.size() || line[i] == '#') break;
    std::string w;
    if (line[i] == '"') {
      size_t end = line.find('"', i + 1);
      if (end == std::string::npos) end = line.size();
      w = line.substr(i, end + 1 - i);
      i = end + 1;
    } else {
      while (i < line.size() && line[i] != ' ' && line[i] != '\t') w += line[i++];
    }
    out.push_back(w);
  }
  return out;
}

bool is_identifier(const std::string& s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  for (char c : s)
    if (!(c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

// Reads one manifest: for each line with words, calls row(file:line, words).
template <typename Row>
void read_manifest(const std::string& dir, const std::string& name, Row row) {
  std::string path = dir + "/" + name;
  std::ifstream in(path);
  if (!in) {
    error(path, "cannot be read");
    return;
  }
  std::string line;
  for (int n = 1; std::getline(in, line); n++) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::vector<std::string> w = words_of(line);
    if (!w.empty()) row(path + ":" + std::to_string(n), n, w);
  }
}

// Global definitions of the objects, by the name the linker knows.
std::map<std::string, Symbol> read_symbols(const std::string& nm, const std::vector<std::string>& objects) {
  std::map<std::string, Symbol> symbols;
  std::string command = nm + " -P -g --defined-only -S";
  for (const std::string& o : objects) command += " '" + o + "'";
  FILE* p = popen(command.c_str(), "r");
  if (!p) {
    error(nm, "cannot be run");
    return symbols;
  }
  char buf[4096];
  while (fgets(buf, sizeof buf, p)) {
    std::istringstream line(buf);
    std::string name, type, value, size;
    if (!(line >> name >> type)) continue;
    if (name.back() == ':' && type.empty()) continue;
    if (type.size() != 1) continue;  // a file header line
    line >> value >> size;
    Symbol s;
    s.type = type[0];
    if (!size.empty()) {
      s.size = std::stoul(size, nullptr, 16);
      s.sized = true;
    }
    if (s.type == 'U' || s.type == 'w' || s.type == 'v') continue;
    symbols.emplace(name, s);
  }
  if (pclose(p) != 0) error(nm, "failed on the objects");
  return symbols;
}

bool is_function(char t) { return t == 'T' || t == 'W'; }
bool is_data(char t) { return t == 'D' || t == 'B' || t == 'R' || t == 'G' || t == 'S' || t == 'V'; }

bool starts_with(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// The linker's names an object of the driver may have: its plain name (extern "C"), or the
// name of tavro::<name> for a variable or any function of that name.
std::vector<std::string> object_names(const std::map<std::string, Symbol>& symbols, const std::string& name) {
  std::vector<std::string> found;
  if (symbols.count(name)) found.push_back(name);
  std::string nested = "_ZN5tavro" + std::to_string(name.size()) + name + "E";
  for (auto it = symbols.lower_bound(nested); it != symbols.end() && starts_with(it->first, nested); ++it)
    found.push_back(it->first);
  return found;
}

// Symbols the generated module defines itself, which an export row may name.
const std::set<std::string> kGenerated = {"__per_cpu_offset"};

void frame(std::ostream& o, const std::string& start, const std::string& end, const std::vector<std::string>& rows) {
  o << "\t.globl\t" << start << "\n\t.globl\t" << end << "\n" << start << ":\n";
  for (const std::string& r : rows) o << "\t.long\t" << r << "\n";
  o << end << ":\n";
}

}  // namespace

int main(int argc, char** argv) {
  std::string nm = "nm", dir, out;
  std::vector<std::string> objects;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--nm" && i + 1 < argc) nm = argv[++i];
    else if (a == "--manifests" && i + 1 < argc) dir = argv[++i];
    else if (a == "--out" && i + 1 < argc) out = argv[++i];
    else objects.push_back(a);
  }
  if (dir.empty()) {
    std::fprintf(stderr, "usage: gen_tables --nm NM --manifests DIR [--out FILE.S] OBJECT...\n");
    return 2;
  }

  std::vector<Initcall> initcalls;
  std::vector<Setup> setups;
  std::vector<PerCpu> percpus;
  std::vector<Export> exports;

  read_manifest(dir, "initcalls.list", [&](const std::string& at, int n, const std::vector<std::string>& w) {
    if (w.size() != 2 || w[0].size() != 1 || w[0][0] < '1' || w[0][0] > '7' || !is_identifier(w[1]))
      return error(at, "expected: <level 1-7> <function>");
    initcalls.push_back({n, w[0][0] - '0', w[1]});
  });
  read_manifest(dir, "setup.list", [&](const std::string& at, int n, const std::vector<std::string>& w) {
    if (w.size() != 2 || !is_identifier(w[0]) || w[1].size() < 3 || w[1][0] != '"' || w[1].back() != '"')
      return error(at, "expected: <handler> \"<option text>\"");
    setups.push_back({n, w[0], w[1]});
  });
  read_manifest(dir, "percpu.list", [&](const std::string& at, int n, const std::vector<std::string>& w) {
    char* end = nullptr;
    unsigned long size = w.size() >= 2 ? std::strtoul(w[1].c_str(), &end, 10) : 0;
    if (w.size() < 2 || w.size() > 3 || !is_identifier(w[0]) || !size || *end || (w.size() == 3 && w[2] != "pending"))
      return error(at, "expected: <variable> <size in bytes> [pending]");
    percpus.push_back({n, w[0], size, w.size() == 3});
  });
  read_manifest(dir, "exports.list", [&](const std::string& at, int n, const std::vector<std::string>& w) {
    if (w.size() < 2 || w.size() > 3 || !is_identifier(w[0]) || (w[1] != "data" && w[1] != "function") ||
        (w.size() == 3 && w[2] != "pending"))
      return error(at, "expected: <symbol> data|function [pending]");
    exports.push_back({n, w[0], w[1] == "data", w.size() == 3, ""});
  });

  std::map<std::string, Symbol> symbols = read_symbols(nm, objects);
  auto has = [&](const std::string& s) { return symbols.count(s) != 0; };
  const std::string initcalls_at = dir + "/initcalls.list", setup_at = dir + "/setup.list",
                    percpu_at = dir + "/percpu.list", exports_at = dir + "/exports.list";
  auto at = [](const std::string& file, int line) { return file + ":" + std::to_string(line); };

  // Initcalls: one wrapper per row, one row per wrapper.
  std::set<std::string> rows;
  for (const Initcall& c : initcalls) {
    if (!rows.insert(c.wrapper()).second) error(at(initcalls_at, c.line), "second row for " + c.fn);
    if (!has(c.wrapper())) error(at(initcalls_at, c.line), "no public " + c.wrapper() + " (the module's initcall macro)");
    else if (!is_function(symbols[c.wrapper()].type)) error(at(initcalls_at, c.line), c.wrapper() + " is not a function");
  }
  for (auto& [name, s] : symbols)
    if (starts_with(name, "QVRX_INITCALL_") && !rows.count(name))
      error(initcalls_at, "no row for the public " + name);

  // Boot options: the entry and its text.
  rows.clear();
  for (const Setup& s : setups) {
    std::string entry = "QVRX_SETUP_" + s.handler;
    if (!rows.insert(entry).second) error(at(setup_at, s.line), "second row for " + s.handler);
    if (!has(entry)) error(at(setup_at, s.line), "no public " + entry + " (the module's __setup)");
    if (!has("__setup_str_" + s.handler)) error(at(setup_at, s.line), "no public __setup_str_" + s.handler);
  }
  for (auto& [name, s] : symbols) {
    if (starts_with(name, "QVRX_SETUP_") && !rows.count(name)) error(setup_at, "no row for the public " + name);
    if (starts_with(name, "__setup_str_") && !rows.count("QVRX_SETUP_" + name.substr(12)))
      error(setup_at, "no row for the public " + name);
  }

  // Per-CPU variables: the image, its size word and the live variable, of the row's size.
  rows.clear();
  for (const PerCpu& p : percpus) {
    if (!rows.insert(p.name).second) error(at(percpu_at, p.line), "second row for " + p.name);
    const std::string parts[3] = {"QVRX_PERCPU__" + p.name, "QVRX_SZ_PERCPU_" + p.name, "per_cpu__" + p.name};
    if (p.pending) {
      for (const std::string& part : parts)
        if (!object_names(symbols, part).empty())
          error(at(percpu_at, p.line), part + " exists: the row is no longer pending");
      continue;
    }
    for (const std::string& part : parts)
      if (!has(part)) error(at(percpu_at, p.line), "no public " + part + " (the module's DEFINE_PER_CPU)");
    for (const std::string& part : {parts[0], parts[2]})
      if (has(part) && symbols[part].sized && symbols[part].size != p.size)
        error(at(percpu_at, p.line), part + " has " + std::to_string(symbols[part].size) + " bytes, the row " +
                                         std::to_string(p.size));
  }
  for (auto& [name, s] : symbols)
    for (const char* prefix : {"QVRX_PERCPU__", "QVRX_SZ_PERCPU_", "per_cpu__"})
      if (starts_with(name, prefix) && !rows.count(name.substr(std::string(prefix).size())))
        error(percpu_at, "no row for the public " + name);

  // Exports: a row for every export string and exit wrapper; the object of every row that is
  // not pending, and none for a pending one.
  rows.clear();
  for (Export& e : exports) {
    if (!rows.insert(e.name).second) error(at(exports_at, e.line), "second row for " + e.name);
    bool generated = kGenerated.count(e.name) != 0;
    std::vector<std::string> found = object_names(symbols, e.name);
    if (e.pending) {
      if (!found.empty() || generated) error(at(exports_at, e.line), e.name + " exists: the row is no longer pending");
      if (has("QVRX_EXPORT_SYM_" + e.name))
        error(at(exports_at, e.line), "QVRX_EXPORT_SYM_" + e.name + " exists: the row is no longer pending");
      continue;
    }
    if (generated) {
      if (!found.empty()) error(at(exports_at, e.line), e.name + " is the generated module's own");
      if (!e.data) error(at(exports_at, e.line), e.name + " is data");
      e.target = e.name;
      continue;
    }
    if (!has("QVRX_EXPORT_SYM_" + e.name))
      error(at(exports_at, e.line), "no public QVRX_EXPORT_SYM_" + e.name + " (the module's EXPORT_SYMBOL)");
    if (found.empty()) {
      error(at(exports_at, e.line), "no object " + e.name + " (mark the row pending until it exists)");
    } else if (found.size() > 1) {
      error(at(exports_at, e.line), e.name + " names " + std::to_string(found.size()) + " objects");
    } else {
      e.target = found[0];
      char t = symbols[e.target].type;
      if (e.data ? !is_data(t) : !is_function(t))
        error(at(exports_at, e.line), e.name + std::string(" is not ") + (e.data ? "data" : "a function"));
    }
  }
  for (auto& [name, s] : symbols) {
    if (starts_with(name, "QVRX_EXPORT_SYM_") && !rows.count(name.substr(16))) {
      error(exports_at, "no row for the public " + name);
    } else if (starts_with(name, "QVRX_EXITCALL_") && !rows.count(name)) {
      error(exports_at, "no row for the exit wrapper " + name);
    } else if (starts_with(name, "QVRX_INITCALL_") && !rows.count(name)) {
      error(exports_at, "no row for the initcall wrapper " + name);
    }
  }
  for (const std::string& g : kGenerated)
    if (!rows.count(g)) error(exports_at, "no row for " + g + ", which the generated module defines");

  if (!errors.empty()) {
    for (const std::string& e : errors) std::fprintf(stderr, "%s\n", e.c_str());
    std::fprintf(stderr, "gen_tables: %zu disagreement(s) between the manifests and the driver's objects\n",
                 errors.size());
    return 1;
  }
  if (out.empty()) return 0;

  // Initcalls keep their run order; levels come first, so a row out of level order is a
  // mistake of the manifest, not something to sort away.
  for (size_t i = 1; i < initcalls.size(); i++)
    if (initcalls[i].level < initcalls[i - 1].level) {
      std::fprintf(stderr, "%s: level %d after level %d\n", at(initcalls_at, initcalls[i].line).c_str(),
                   initcalls[i].level, initcalls[i - 1].level);
      return 1;
    }
  std::sort(exports.begin(), exports.end(), [](const Export& a, const Export& b) {
    return std::lexicographical_compare(a.name.begin(), a.name.end(), b.name.begin(), b.name.end(),
                                        [](char x, char y) { return (unsigned char)x < (unsigned char)y; });
  });

  std::ostringstream o;
  o << "/* Generated by tools/gen_tables.cpp from " << dir << ": do not edit. */\n";
  o << "\t.section .note.GNU-stack,\"\",@progbits\n";
  // Assembled three times, one part each (QV_TABLES_PART): a program that links the driver
  // library then pulls in only the objects the tables it looks at name. The start-up tables
  // name every initcall and option; the exported-symbol table nearly every object.
  o << "\n#if QV_TABLES_PART == 1  /* the start-up tables */\n\t.section .rodata\n\t.balign 4\n";


  std::vector<std::string> r;
  o << "\n/* Initcalls, in run order. */\n";
  for (const Initcall& c : initcalls) r.push_back(c.wrapper());
  frame(o, "__initcall_start", "__initcall_end", r);
  o << "\n/* Console initcalls. */\n";
  frame(o, "__con_initcall_start", "__con_initcall_end", {});

  o << "\n/* Boot options, in scan order: text, entry. */\n";
  r.clear();
  for (const Setup& s : setups) r.push_back("__setup_str_" + s.handler + ", QVRX_SETUP_" + s.handler);
  frame(o, "__setup_start", "__setup_end", r);

  o << "\n/* Per-CPU variables: size word, live variable, image. */\n";
  r.clear();
  std::ostringstream standins;
  for (const PerCpu& p : percpus) {
    if (!p.pending) {
      r.push_back("QVRX_SZ_PERCPU_" + p.name + ", per_cpu__" + p.name + ", QVRX_PERCPU__" + p.name);
      continue;
    }
    std::string l = ".Lpercpu_" + p.name;
    r.push_back(l + "_size, " + l + "_live, " + l + "_image");
    standins << "\t.section .rodata\n\t.balign 4\n" << l << "_size:\t.long\t" << p.size << "\n"
             << l << "_image:\t.zero\t" << p.size << "\n"
             << "\t.section .bss\n\t.balign 4\n" << l << "_live:\t.zero\t" << p.size << "\n";
  }
  frame(o, "__per_cpu_start", "__per_cpu_end", r);
  o << "/* Stand-ins for the variables of owners not built yet. */\n" << standins.str() << "\t.section .rodata\n";

  o << "\n/* Kernel parameters. */\n";
  frame(o, "__start___param", "__stop___param", {});

  o << "\n#elif QV_TABLES_PART == 2  /* the exported symbols */\n";
  o << "\n/* Exported symbols, by name in byte order: value, name. */\n\t.section .rodata\n\t.balign 4\n";
  r.clear();
  std::ostringstream names;
  bool pending_function = false;
  for (const Export& e : exports) {
    std::string name = "QVRX_EXPORT_SYM_" + e.name;
    std::string value = e.target;
    if (e.pending) {
      name = ".Lexport_name_" + e.name;
      names << name << ":\t.asciz\t\"" << e.name << "\"\n";
      if (e.data) {
        value = ".Lexport_data_" + e.name;
      } else {
        value = ".Lexport_pending_function";
        pending_function = true;
      }
    }
    r.push_back(value + ", " + name);
  }
  frame(o, "__start___ksymtab", "__stop___ksymtab", r);
  o << "\n/* GPL-only exports. */\n";
  frame(o, "__start___ksymtab_gpl", "__stop___ksymtab_gpl", {});

  o << "\n/* Names of the pending exports. */\n\t.section .rodata.str1.1,\"aMS\",@progbits,1\n" << names.str();
  o << "\t.globl\tQVRX_EXPORT_SYM___per_cpu_offset\nQVRX_EXPORT_SYM___per_cpu_offset:\t.asciz\t\"__per_cpu_offset\"\n";

  o << "\n/* The offset from a per-CPU variable to each CPU's copy: with one CPU, none. */\n";
  o << "\t.data\n\t.balign 4\n\t.globl\t__per_cpu_offset\n__per_cpu_offset:\t.zero\t" << 4 * kCpus << "\n";

  o << "\n/* What a pending export points at until its object exists. */\n\t.section .bss\n";
  for (const Export& e : exports)
    if (e.pending && e.data) o << "\t.balign 16\n.Lexport_data_" << e.name << ":\t.zero\t" << kPendingDataBytes << "\n";
  if (pending_function)
    o << "\t.text\n\t.p2align 4\n.Lexport_pending_function:\n\tmovl\t$-38, %eax\t/* -ENOSYS */\n\tret\n";
  o << "\n#elif QV_TABLES_PART == 3  /* the build date and the names for traces */\n";
  o << "\n/* Build date. */\n\t.section .rodata\n\t.balign 4\n";
  for (auto [name, value] : std::vector<std::pair<const char*, int>>{{"qv_BuildDay", 6}, {"qv_BuildMonth", 12}, {"qv_BuildYear", 2005}})
    o << "\t.globl\t" << name << "\n" << name << ":\t.long\t" << value << "\n";
  o << "\n/* Kernel symbol names for traces: none. The count is a variable, so that tests can\n"
       "   pretend names exist. */\n\t.data\n\t.balign 4\n";
  o << "\t.globl\tkallsyms_num_syms\nkallsyms_num_syms:\t.long\t0\n";
  o << "\t.globl\tkallsyms_addresses\nkallsyms_addresses:\n\t.globl\tkallsyms_names\nkallsyms_names:\n";

  o << "\n#endif\n";

  std::string text = o.str();
  // Written only when it changes, so that a rebuild of an unrelated object recompiles nothing.
  std::ifstream old(out);
  std::stringstream was;
  was << old.rdbuf();
  if (old && was.str() == text) return 0;
  std::ofstream f(out);
  f << text;
  if (!f) {
    std::fprintf(stderr, "%s: cannot be written\n", out.c_str());
    return 1;
  }
  return 0;
}
