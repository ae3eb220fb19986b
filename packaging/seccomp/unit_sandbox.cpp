// SPDX-License-Identifier: Apache-2.0
// Runs a program under the system-call filter of a systemd unit, as printed by unit-filter.sh,
// for machines where no systemd runs the unit:
//
//   unit_sandbox [--denied=kill] [--user=UID] FILTER-FILE PROGRAM [ARGUMENT...]
//
// Like systemd, it loads one seccomp filter per setting, and the kernel applies the strictest
// answer any of them gives: the allow list (SystemCallFilter=, SystemCallErrorNumber=), the
// address families (RestrictAddressFamilies=), namespaces (RestrictNamespaces=) and
// writable-executable memory (MemoryDenyWriteExecute=). --denied=kill ends the program on a call
// outside the allow list instead of failing the call, so a test sees every such call, even one
// the program would have survived. --user=UID, when started as root, drops to that user and
// group with no supplementary groups and no capabilities, as a unit's DynamicUser= does.
#include <errno.h>
#include <grp.h>
#include <linux/sched.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Filter {
  std::optional<int> deniedErrno;  // none: a call outside the allow list ends the process
  std::vector<std::string> allowed;
  std::optional<std::set<int>> families;
  bool restrictNamespaces = false;
  bool denyWriteExecute = false;
};

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "unit_sandbox: %s\n", message.c_str());
  std::exit(126);
}

std::optional<int> errnoByName(const std::string& name) {
  static const std::map<std::string, int> names = {
      {"EPERM", EPERM}, {"EACCES", EACCES}, {"ENOSYS", ENOSYS}, {"EINVAL", EINVAL}};
  auto it = names.find(name);
  return it == names.end() ? std::nullopt : std::optional<int>(it->second);
}

std::optional<int> familyByName(const std::string& name) {
  static const std::map<std::string, int> names = {
      {"AF_UNIX", AF_UNIX},   {"AF_LOCAL", AF_LOCAL},     {"AF_INET", AF_INET},
      {"AF_INET6", AF_INET6}, {"AF_NETLINK", AF_NETLINK}, {"AF_PACKET", AF_PACKET},
      {"AF_VSOCK", AF_VSOCK}};
  auto it = names.find(name);
  return it == names.end() ? std::nullopt : std::optional<int>(it->second);
}

Filter readFilter(const std::string& path) {
  std::ifstream in(path);
  if (!in) fail("cannot read " + path);
  Filter filter;
  bool haveDefault = false;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key;
    if (!(words >> key)) continue;
    if (key == "default") {
      std::string action, name;
      words >> action >> name;
      if (action == "kill") {
        filter.deniedErrno.reset();
      } else if (action == "errno" && errnoByName(name)) {
        filter.deniedErrno = errnoByName(name);
      } else {
        fail("unknown default action in " + path + ": " + line);
      }
      haveDefault = true;
    } else if (key == "allow") {
      for (std::string call; words >> call;) filter.allowed.push_back(call);
    } else if (key == "families") {
      filter.families.emplace();
      for (std::string name; words >> name;) {
        std::optional<int> family = familyByName(name);
        if (!family) fail("unknown address family " + name);
        filter.families->insert(*family);
      }
    } else if (key == "restrict-namespaces") {
      filter.restrictNamespaces = true;
    } else if (key == "deny-write-execute") {
      filter.denyWriteExecute = true;
    } else {
      fail("unknown line in " + path + ": " + line);
    }
  }
  if (!haveDefault || filter.allowed.empty())
    fail(path + " has no default action or no allowed calls");
  return filter;
}

using Context = std::unique_ptr<void, decltype(&seccomp_release)>;

Context newContext(uint32_t defaultAction) {
  Context ctx(seccomp_init(defaultAction), &seccomp_release);
  if (!ctx) fail("seccomp_init failed");
  return ctx;
}

int syscallNumber(const char* name) {
  int nr = seccomp_syscall_resolve_name(name);
  if (nr == __NR_SCMP_ERROR) fail(std::string("no system call ") + name + " on this architecture");
  return nr;
}

void addRule(const Context& ctx, uint32_t action, const char* name,
             std::vector<scmp_arg_cmp> conditions = {}) {
  int rc = seccomp_rule_add_array(ctx.get(), action, syscallNumber(name),
                                  static_cast<unsigned>(conditions.size()), conditions.data());
  if (rc != 0) fail(std::string("cannot add a rule for ") + name + ": " + std::strerror(-rc));
}

void load(const Context& ctx, const char* what) {
  if (int rc = seccomp_load(ctx.get()); rc != 0)
    fail(std::string("cannot load the ") + what + " filter: " + std::strerror(-rc));
}

void loadAllowList(const Filter& filter, bool kill) {
  uint32_t denied =
      kill || !filter.deniedErrno ? SCMP_ACT_KILL_PROCESS : SCMP_ACT_ERRNO(*filter.deniedErrno);
  Context ctx = newContext(denied);
  for (const std::string& call : filter.allowed) {
    // A set names calls of every architecture (_llseek, arm_fadvise64_64); systemd skips the
    // ones this architecture lacks, and so does this.
    int nr = seccomp_syscall_resolve_name(call.c_str());
    if (nr == __NR_SCMP_ERROR) continue;
    if (int rc = seccomp_rule_add(ctx.get(), SCMP_ACT_ALLOW, nr, 0); rc != 0 && rc != -EEXIST)
      fail("cannot allow " + call + ": " + std::strerror(-rc));
  }
  load(ctx, "system-call");
}

// socket() with any family outside the set fails with EAFNOSUPPORT, as systemd does it.
void loadFamilies(const std::set<int>& families) {
  Context ctx = newContext(SCMP_ACT_ALLOW);
  for (int family = 0; family < AF_MAX; ++family)
    if (!families.count(family))
      addRule(ctx, SCMP_ACT_ERRNO(EAFNOSUPPORT), "socket",
              {SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(family))});
  addRule(ctx, SCMP_ACT_ERRNO(EAFNOSUPPORT), "socket", {SCMP_A0(SCMP_CMP_GE, AF_MAX)});
  load(ctx, "address-family");
}

// clone3() hides its flags behind a pointer, so it fails with ENOSYS and the C library falls
// back to clone(), whose flags can be checked.
void loadNamespaces() {
  constexpr scmp_datum_t kNamespaceFlags = CLONE_NEWNS | CLONE_NEWCGROUP | CLONE_NEWUTS |
                                           CLONE_NEWIPC | CLONE_NEWUSER | CLONE_NEWPID |
                                           CLONE_NEWNET;
  Context ctx = newContext(SCMP_ACT_ALLOW);
  addRule(ctx, SCMP_ACT_ERRNO(ENOSYS), "clone3");
  addRule(ctx, SCMP_ACT_ERRNO(EPERM), "unshare");
  addRule(ctx, SCMP_ACT_ERRNO(EPERM), "setns");
  for (scmp_datum_t flag = 1; flag != 0 && flag <= kNamespaceFlags; flag <<= 1) {
    if (!(flag & kNamespaceFlags)) continue;
    // The flags are clone()'s first argument on x86-64 and arm64 alike.
    addRule(ctx, SCMP_ACT_ERRNO(EPERM), "clone", {SCMP_A0(SCMP_CMP_MASKED_EQ, flag, flag)});
  }
  load(ctx, "namespace");
}

void loadWriteExecute() {
  Context ctx = newContext(SCMP_ACT_ALLOW);
  constexpr scmp_datum_t kWriteExecute = PROT_WRITE | PROT_EXEC;
  addRule(ctx, SCMP_ACT_ERRNO(EPERM), "mmap",
          {SCMP_A2(SCMP_CMP_MASKED_EQ, kWriteExecute, kWriteExecute)});
  addRule(ctx, SCMP_ACT_ERRNO(EPERM), "mprotect",
          {SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, PROT_EXEC)});
  addRule(ctx, SCMP_ACT_ERRNO(EPERM), "pkey_mprotect",
          {SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, PROT_EXEC)});
  addRule(ctx, SCMP_ACT_ERRNO(EPERM), "shmat", {SCMP_A2(SCMP_CMP_MASKED_EQ, SHM_EXEC, SHM_EXEC)});
  load(ctx, "write-execute");
}

void dropToUser(uid_t uid) {
  if (::geteuid() != 0) return;
  if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
      ::setresuid(uid, uid, uid) != 0)
    fail(std::string("cannot become user ") + std::to_string(uid) + ": " + std::strerror(errno));
}

}  // namespace

int main(int argc, char** argv) {
  bool kill = false;
  std::optional<uid_t> user;
  int arg = 1;
  for (; arg < argc && std::strncmp(argv[arg], "--", 2) == 0; ++arg) {
    std::string option = argv[arg];
    if (option == "--denied=kill") {
      kill = true;
    } else if (option.rfind("--user=", 0) == 0) {
      user = static_cast<uid_t>(std::stoul(option.substr(7)));
    } else {
      fail("unknown option " + option);
    }
  }
  if (argc - arg < 2) {
    std::fprintf(
        stderr,
        "usage: unit_sandbox [--denied=kill] [--user=UID] FILTER-FILE PROGRAM [ARGUMENT...]\n");
    return 2;
  }
  Filter filter = readFilter(argv[arg]);
  if (user) dropToUser(*user);
  // Without it an unprivileged process may not load a filter; a unit gets it from
  // NoNewPrivileges= (and from SystemCallFilter= itself).
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) fail("cannot set no_new_privs");

  if (filter.denyWriteExecute) loadWriteExecute();
  if (filter.restrictNamespaces) loadNamespaces();
  if (filter.families) loadFamilies(*filter.families);
  // The allow list goes last: the calls that load the others are not in every unit's list.
  loadAllowList(filter, kill);

  ::execv(argv[arg + 1], argv + arg + 1);
  std::fprintf(stderr, "unit_sandbox: cannot run %s: %s\n", argv[arg + 1], std::strerror(errno));
  return 127;
}
