// Style-to-CSS completion of element data and the repair of stored element styles.
#pragma once
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/sqlite.hpp"

namespace tandem {

// Completes, in place, every style object inside the value that lacks its "css" object (by the
// member name it sits under) and moves "txt"/"subtxt" texts to "text"/"subtext". Returns whether
// anything changed. Callers pass a whole value with an empty name.
bool mcpCompleteStyleCssUnder(Json& value, std::string_view name);
// Adds the "css" object to the object when it is a style under that name; whether it did.
bool mcpFillStyleCss(Json& object, std::string_view name);

void mcpFillBackgroundCss(Json& style);
void mcpFillBorderCss(Json& style);
void mcpFillCornersCss(Json& style);
void mcpFillShadowCss(Json& style);
void mcpFillFontCss(Json& style);

// The text helpers of the fills.
std::string mcpStyleNumber(double value);          // shortest decimal, no exponent
std::string mcpStylePx(double value);              // number text + "px"
std::string mcpStyleMeasure(const Json* value);    // background offsets: "" for none
std::string mcpEncodeCssUrl(std::string_view url);  // %XX for bytes outside the keep set
std::string mcpBackgroundPosition(const Json& style);
std::string mcpBorderSide(const Json& style, int side);  // side 0..3, or -1 for all sides
// A side value: side 0..3 (top, right, bottom, left) or -1 for all sides.
std::string mcpIdxText(const Json* value, int side, std::string_view defaultText);

// Rewrites the stored element data of the database whose style CSS is incomplete, in one write
// transaction on `db`, once per database file and process; its outcome never stops the caller.
// It reads and writes back every row: run it on the website's writer, so that no change made
// meanwhile is written over.
void mcpRepairStoredElementStyles(SqliteDb& db, const std::string& path);
// Whether that repair has been done for the file in this process.
bool mcpStoredElementStylesRepaired(const std::string& path);

}  // namespace tandem
