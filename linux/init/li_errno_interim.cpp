// Stand-in for the kernel's errno until the start-up code that owns it exists: the error of
// the last execve the kernel made through the gate.
namespace tavro {

int errno;

}  // namespace tavro
