// The one source of a precompiled-header host target (cmake/TavmirBuildSpeed.cmake): the
// host compiles the shared precompiled header that other targets reuse.
namespace tavmir_pch {
void host() {}
}  // namespace tavmir_pch
