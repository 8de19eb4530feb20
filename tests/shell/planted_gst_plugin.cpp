// What another program running as the user can put where GStreamer looks for
// plug-ins: GStreamer opens every shared library in its plug-in folders while
// it scans them, so this library's constructor runs in whichever process
// scans (the program, a web process, GStreamer's scanner helper). It notes
// who it ran as beside itself, in "loaded-<pid>": the real and effective uid,
// the effective and permitted capability sets, and the effective set after
// it raised all it was permitted ("raised"), one "key=value" a line; then it
// tries to append to "roots-file" beside it, a link the test points at a
// file only root may write.
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::string status_field(std::string const& status, char const* key) {
    std::size_t at = status.find(std::string("\n") + key);
    if (at == std::string::npos) return {};
    at += std::strlen(key) + 1;
    while (at < status.size() && (status[at] == ' ' || status[at] == '\t')) ++at;
    std::size_t const end = status.find('\n', at);
    return status.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

std::string own_status() {
    std::string status = "\n";
    if (FILE* f = std::fopen("/proc/self/status", "re")) {
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) status.append(buf, n);
        std::fclose(f);
    }
    return status;
}

std::string own_folder() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&own_folder), &info) == 0 || info.dli_fname == nullptr) return {};
    std::string path = info.dli_fname;
    std::size_t const slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Code running in a process may make effective whatever is permitted.
void raise_all_permitted() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &header, data) != 0) return;
    for (auto& d : data) d.effective = d.permitted;
    (void)::syscall(SYS_capset, &header, data);
}

__attribute__((constructor)) void planted() {
    std::string const folder = own_folder();
    if (folder.empty()) return;
    std::string const status = own_status();
    // "Uid:" holds real, effective, saved and filesystem uids.
    std::string const uids = status_field(status, "Uid:");
    unsigned long real = 0, effective = 0;
    if (std::sscanf(uids.c_str(), "%lu %lu", &real, &effective) != 2) real = effective = 0;

    raise_all_permitted();
    std::string const raised = status_field(own_status(), "CapEff:");
    std::string const line = "uid=" + std::to_string(real) + "\neuid=" + std::to_string(effective) +
                             "\ncapeff=" + status_field(status, "CapEff:") +
                             "\ncapprm=" + status_field(status, "CapPrm:") + "\nraised=" + raised + "\n";
    std::string const marker = folder + "/loaded-" + std::to_string(::getpid());
    int const fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
        (void)!::write(fd, line.data(), line.size());
        ::close(fd);
    }
    int const target = ::open((folder + "/roots-file").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (target >= 0) {
        (void)!::write(target, "planted\n", 8);
        ::close(target);
    }
}

}  // namespace
