// Precompiled header: the heavy library headers that many files include.
#pragma once
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>
#include <fmt/format.h>
#include <expected>
#include <memory>
#include <string>
#include <vector>
