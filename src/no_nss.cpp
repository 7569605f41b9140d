// Linked into the static release binary only. A static glibc would load the
// build machine's NSS modules (and OpenSSL its shared modules) at run time
// for these functions; on another distribution or in a bare root they are
// not there. The installer resolves names with c-ares, which reads
// /etc/hosts and /etc/resolv.conf itself, and libcurl asks c-ares for numeric
// ports only, so nothing it runs reaches these. The linker sends every
// reference here (-Wl,--wrap), where they fail cleanly instead.
#include <dlfcn.h>
#include <netdb.h>

#include <cerrno>

extern "C" {

int __wrap_getaddrinfo(const char*, const char*, const addrinfo*, addrinfo** res) {
  if (res != nullptr) *res = nullptr;
  return EAI_FAIL;
}

hostent* __wrap_gethostbyname(const char*) {
  h_errno = NO_RECOVERY;
  return nullptr;
}

servent* __wrap_getservbyname(const char*, const char*) { return nullptr; }

int __wrap_getservbyport_r(int, const char*, servent*, char*, size_t, servent** result) {
  if (result != nullptr) *result = nullptr;
  return ENOENT;
}

void* __wrap_dlopen(const char*, int) { return nullptr; }

}  // extern "C"
