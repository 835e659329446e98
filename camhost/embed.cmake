# Writes the page files into a C++ source as raw string literals.
#   cmake -DOUT=file.cpp -DDIR=web -P embed.cmake
set(files "index.html|/|text/html"
          "app.js|/app.js|text/javascript"
          "style.css|/style.css|text/css"
          "favicon.svg|/favicon.svg|image/svg+xml")
set(body "// Generated from camhost/web by embed.cmake.\n#include \"http/server.h\"\nnamespace camhost {\nconst asset ASSETS[] = {\n")
foreach(entry IN LISTS files)
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 name)
  list(GET parts 1 path)
  list(GET parts 2 type)
  file(READ "${DIR}/${name}" text)
  string(APPEND body "  {\"${path}\", \"${type}; charset=utf-8\", R\"camhost_asset(${text})camhost_asset\"},\n")
endforeach()
string(APPEND body "};\nconst size_t ASSET_COUNT = sizeof ASSETS / sizeof ASSETS[0];\n}  // namespace camhost\n")
file(WRITE "${OUT}.tmp" "${body}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
