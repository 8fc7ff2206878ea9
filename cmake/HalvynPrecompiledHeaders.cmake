# Precompiled headers for the targets with many sources: the standard, Qt, QCoro, nlohmann and
# Boost.Asio/Beast headers that nearly every file of theirs includes. Only the Linux build uses
# them. ccache takes the precompiled header into its key (the sloppiness set in
# HalvynCcache.cmake), and -fpch-preprocess keeps a preprocessor-mode lookup cacheable.
option(HALVYN_PCH "Precompile the heavy headers of the large targets" ON)

set(HALVYN_PCH_STD <algorithm> <cstdint> <functional> <map> <memory> <optional> <set> <stdexcept>
    <string> <string_view> <utility> <vector>)
set(HALVYN_PCH_QT <QByteArray> <QDateTime> <QLoggingCategory> <QObject> <QString> <QUrl>
    <QCoro/QCoroTask>)
set(HALVYN_PCH_JSON <nlohmann/json.hpp>)
# <utility> comes first above: Boost 1.74's awaitable.hpp uses std::exchange without it.
set(HALVYN_PCH_ASIO <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp>
    <boost/asio/io_context.hpp> <boost/asio/ip/tcp.hpp> <boost/asio/steady_timer.hpp>
    <boost/asio/use_awaitable.hpp> <boost/beast/core.hpp> <boost/beast/http.hpp>)

# halvyn_precompile_headers(<target> <header>...)
function(halvyn_precompile_headers target)
  if(NOT HALVYN_PCH)
    return()
  endif()
  target_precompile_headers(${target} PRIVATE ${ARGN})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -fpch-preprocess)
  endif()
endfunction()
