// What the cleanup plan (CleanupQ7XXX.h) may delete, and where the log
// families it prunes (OldFileFinders.h) keep their archives: one list for
// the plan and for what captures a device's state before a rehearsal, so
// that what is captured is what the plan looks at. A tree goes whole
// ("rm -rf"), a file by unlink. Every entry is an absolute device path.
#ifndef VEMO_UPGRADER_CLEANUP_CLEANUPLISTS_H_
#define VEMO_UPGRADER_CLEANUP_CLEANUPLISTS_H_

namespace vemo {
namespace upgrader {
namespace cleanup {

// The unused static files, the first stage. "/tmp/kernel_image" is left
// for the run itself to overwrite.
inline constexpr const char* kStaticTrees[] = {"/usr/share/gtk-doc"};
// Leftovers of an earlier, interrupted upgrade.
inline constexpr const char* kStaticFiles[] = {
    "/tmp/filesystem.db", "/tmp/fs-validator", "/tmp/file-copy"};

// The module trees of the listed kernels, the second stage: a tree goes
// when `version` does not occur in the running kernel's version text.
struct KernelModules {
  const char* version;
  const char* tree;
};
// The folder that holds every kernel's module tree.
inline constexpr char kModulesFolder[] = "/lib/modules/";
// Row 1 carries the " (" that follows a bare release in the version text, so
// that it does not also match the longer releases of rows 2 to 5.
inline constexpr KernelModules kKernelModules[] = {
    {"2.6.35.3 (", "/lib/modules/2.6.35.3/"},
    {"2.6.35.3-00108-g29117d2", "/lib/modules/2.6.35.3-00108-g29117d2/"},
    {"2.6.35.3-00131-gbe8c2d2", "/lib/modules/2.6.35.3-00131-gbe8c2d2/"},
    {"2.6.35.3-00225-gcb58267", "/lib/modules/2.6.35.3-00225-gcb58267/"},
    {"2.6.35.3-00227-geccd148", "/lib/modules/2.6.35.3-00227-geccd148/"},
};

// The folders of the log archives, the third stage: the syslog and
// messages archives, and the home logs.
inline constexpr char kVarLogFolder[] = "/var/log/";
inline constexpr char kHomeLogFolder[] = "/home/logs/";

// Extra programs and superseded libraries, the last stage.
inline constexpr const char* kExtraTrees[] = {"/usr/share/snmp",
                                              "/usr/share/glib-2.0"};
inline constexpr const char* kExtraFiles[] = {
    "/usr/sbin/bgpd", "/usr/sbin/tcpdump", "/usr/bin/minicom",
    "/usr/bin/rsync"};
// An older library goes only when its successor is there to take over.
struct Superseded {
  const char* successor;
  const char* older[2];  // nullptr where there is only one
};
inline constexpr Superseded kSuperseded[] = {
    {"/usr/lib/libqmi-glib.so.5.2.0",
     {"/usr/lib/libqmi-glib.so.1", "/usr/lib/libqmi-glib.so.1.3.0"}},
    {"/usr/lib/libgio-2.0.so.0.3600.4",
     {"/usr/lib/libgio-2.0.so.0.3200.4", nullptr}},
    {"/usr/lib/libglib-2.0.so.0.3600.4",
     {"/usr/lib/libglib-2.0.so.0.3200.4", nullptr}},
};

}  // namespace cleanup
}  // namespace upgrader
}  // namespace vemo

#endif  // VEMO_UPGRADER_CLEANUP_CLEANUPLISTS_H_
