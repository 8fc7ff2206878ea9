// Keeps the Windows compile check a valid library while few Windows sources exist.
namespace halvyn {
int windowsCheckAnchor() { return 0; }
}  // namespace halvyn
