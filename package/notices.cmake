# THIRD-PARTY-NOTICES for the Windows zips, with CR LF line ends: what of others' each binary
# links in, then their licences, the copyright files Debian ships with the toolchain.
#   cmake -DMINGW=.../mingw-w64-common/copyright -DGCC=.../gcc-mingw-w64-base/copyright
#         -DOUT=THIRD-PARTY-NOTICES -P notices.cmake
foreach(file IN ITEMS MINGW GCC)
  if(NOT EXISTS "${${file}}")
    message(FATAL_ERROR "No ${${file}} for THIRD-PARTY-NOTICES: install MinGW-w64 from Debian's packages")
  endif()
endforeach()
file(READ ${MINGW} mingw)
file(READ ${GCC} gcc)
set(rule "================================================================================")
set(text "Third-party notices
===================

Halvedo is under the MIT licence (LICENSE). The MinGW-w64 toolchain that builds its Windows
binaries links parts of its own run time into each of them, statically, so that nothing has
to be shipped beside them:

  bin/Halvedo.dll, try/Halvedo.dll and try/api_com.dll:
    - the MinGW-w64 run time (start-up code, libmingw32, libmingwex), under the licences
      of the MinGW-w64 project below;
    - libgcc of GCC, under the GNU General Public License version 3 with the GCC Runtime
      Library Exception, version 3.1, below.
  try/halvedo-send.exe:
    - the MinGW-w64 run time and winpthreads (MIT-style), under the licences of the
      MinGW-w64 project below;
    - libgcc and libstdc++ of GCC, under the GNU General Public License version 3 with the
      GCC Runtime Library Exception, version 3.1, below.

The Runtime Library Exception lets binaries that link GCC's run-time libraries be
distributed under terms of their own choosing, as Halvedo's are under the MIT licence.

The licences follow as Debian ships them with the toolchain, in the copyright files of its
packages mingw-w64-common (the MinGW-w64 run time and winpthreads) and gcc-mingw-w64-base
(GCC's run-time libraries).

${rule}
MinGW-w64 run time and winpthreads (Debian's mingw-w64-common, /usr/share/doc/mingw-w64-common/copyright)
${rule}

${mingw}
${rule}
libgcc and libstdc++, with the GCC Runtime Library Exception (Debian's gcc-mingw-w64-base, /usr/share/doc/gcc-mingw-w64-base/copyright)
${rule}

${gcc}")
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${OUT} "${text}")
