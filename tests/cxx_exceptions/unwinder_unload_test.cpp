// A host built without g++'s shared run times loading, at run time, the copy of the library
// that sits beside the throwing api_com.dll and those run times: the api_com.dll brings the
// unwinder's DLL (libgcc_s_*.dll) in, a throw passes the library, and once the copy is unloaded
// nothing of the library's is left holding the unwinder's DLL. A reference kept on it (by the
// library's start-up, which registers its unwind data there, or by its unwind handler, which
// asks it for the CFA) would keep it loaded for the life of every host.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>

#include "cxx_exceptions/throwing_api_com.h"

namespace {

#ifdef _WIN64
const char *const kUnwinder = "libgcc_s_seh-1.dll";
constexpr int kUnwindersOwnReferences = 0;
#else
// libgcc_s_dw2-1.dll's start-up registers its own unwind data with itself, taking a reference
// on itself as it does for any module's, which only a FreeLibrary of the host's gives back.
const char *const kUnwinder = "libgcc_s_dw2-1.dll";
constexpr int kUnwindersOwnReferences = 1;
#endif

template <class F>
F export_of(const char *module, const char *name) {
  return reinterpret_cast<F>(reinterpret_cast<void *>(GetProcAddress(GetModuleHandleA(module), name)));
}

TEST(UnwinderDll, IsUnloadedWithTheLibraryAfterAThrowPassedIt) {
  const char *const copy = "Halvedo_copy.dll";
  ASSERT_EQ(GetModuleHandleA(kUnwinder), nullptr) << "this host must not bring " << kUnwinder << " itself";
  for (int cycle = 0; cycle < 3; ++cycle) {
    HMODULE library = LoadLibraryA(copy);
    ASSERT_NE(library, nullptr) << copy << ": error " << GetLastError();
    ASSERT_NE(GetModuleHandleA(kUnwinder), nullptr) << "cycle " << cycle << ": the api_com.dll beside "
                                                    << copy << " did not bring " << kUnwinder;
    const auto set = export_of<decltype(&throwing_api_com_set)>("api_com.dll", "throwing_api_com_set");
    const auto call_catching =
        export_of<decltype(&throwing_api_com_call_catching)>("api_com.dll", "throwing_api_com_call_catching");
    const auto send = reinterpret_cast<ComSend_Str_fn>(
        reinterpret_cast<void *>(GetProcAddress(library, "ComSend_Str")));
    ASSERT_TRUE(set != nullptr && call_catching != nullptr && send != nullptr);
    set(1, 0);
    EXPECT_EQ(call_catching(send, "abc"), 165) << "cycle " << cycle << ": the throw was not caught";
    ASSERT_TRUE(FreeLibrary(library));
    EXPECT_EQ(GetModuleHandleA(copy), nullptr) << "cycle " << cycle;
    EXPECT_EQ(GetModuleHandleA("api_com.dll"), nullptr) << "cycle " << cycle;
    for (int i = 0; i < kUnwindersOwnReferences; ++i) FreeLibrary(GetModuleHandleA(kUnwinder));
    ASSERT_EQ(GetModuleHandleA(kUnwinder), nullptr)
        << "cycle " << cycle << ": " << kUnwinder << " is still loaded: a reference is left on it";
  }
}

}  // namespace
