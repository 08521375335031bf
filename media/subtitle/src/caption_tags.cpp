// Markup tags, colour keywords and character entities of caption text.
#include <caption_parser.h>
#include <hu/utf8.h>

#include <string.h>

namespace {

// The id must equal the E_HTML_TAG_ constant that Parse_HTMLTag and ModeBit compare with, and must
// not be 0, which marks an unknown tag and a free pool entry. With paired set, an opening tag
// saves state on the tag stack and its closing tag restores it.
struct TagDef {
  const char* name;
  uint8_t id;
  uint8_t paired;
};

// Searched in this order (RP and RT before RUBY).
const TagDef kTags[] = {
    {"B", 1, 1},          {"BASEFONT", 2, 0},   {"BDO", 3, 1},        {"BIG", 4, 1},
    {"BLOCKQUOTE", 5, 1}, {"BR", 6, 0},         {"CAPTION", 7, 1},    {"CENTER", 8, 1},
    {"COL", 9, 0},        {"COLGROUP", 10, 1},  {"DD", 11, 1},        {"DIV", 12, 1},
    {"DL", 13, 1},        {"DT", 14, 1},        {"FONT", 15, 1},      {"H1", 16, 1},
    {"H2", 17, 1},        {"H3", 18, 1},        {"H4", 19, 1},        {"H5", 20, 1},
    {"H6", 21, 1},        {"HR", 22, 0},        {"I", 23, 1},         {"IMG", 24, 0},
    {"LI", 25, 1},        {"OL", 26, 1},        {"P", 27, 0},         {"PRE", 28, 1},
    {"Q", 29, 1},         {"S", 30, 1},         {"SMALL", 31, 1},     {"SPAN", 32, 1},
    {"STRIKE", 33, 1},    {"SUB", 34, 1},       {"SUP", 35, 1},       {"TABLE", 36, 1},
    {"TBODY", 37, 1},     {"TD", 38, 1},        {"TFOOT", 39, 1},     {"TH", 40, 1},
    {"THEAD", 41, 1},     {"TR", 42, 1},        {"TT", 43, 1},        {"U", 44, 1},
    {"UL", 45, 1},        {"ARTICLE", 46, 1},   {"ASIDE", 47, 1},     {"AUDIO", 48, 1},
    {"CANVAS", 49, 1},    {"COMMAND", 50, 1},   {"DATAGRID", 51, 1},  {"DATALIST", 52, 1},
    {"DETAILS", 53, 1},   {"EMBED", 54, 0},     {"FIGCAPTION", 55, 1}, {"FIGURE", 56, 1},
    {"FOOTER", 57, 1},    {"HEADER", 58, 1},    {"HGROUP", 59, 1},    {"KEYGEN", 60, 0},
    {"MARK", 61, 1},      {"METER", 62, 1},     {"NAV", 63, 1},       {"OUTPUT", 64, 1},
    {"PROGRESS", 65, 1},  {"RP", 67, 1},        {"RT", 68, 1},        {"RUBY", 66, 1},
    {"SECTION", 69, 1},   {"SOURCE", 70, 0},    {"SUMMARY", 71, 1},   {"TIME", 72, 1},
    {"VIDEO", 73, 1},     {"!--", 74, 0},       {"HEAD", 75, 1},      {"TITLE", 76, 1},
    {"STYLE", 77, 1},     {"BODY", 78, 1},      {"SAMI", 79, 1},      {"SYNC", 80, 0},
};

// The colour is 0xRRGGBB here; Caption_ColorByName reduces it to 16 bits on lookup.
struct ColorDef {
  const char* name;
  uint32_t rgb;
};

const ColorDef kColors[] = {
    {"aliceblue", 0xF0F8FF}, {"antiquewhite", 0xFAEBD7}, {"aqua", 0x00FFFF},
    {"aquamarine", 0x7FFFD4}, {"azure", 0xF0FFFF}, {"beige", 0xF5F5DC}, {"bisque", 0xFFE4C4},
    {"black", 0x000000}, {"blanchedalmond", 0xFFEBCD}, {"blue", 0x0000FF},
    {"blueviolet", 0x8A2BE2}, {"brown", 0xA52A2A}, {"burlywood", 0xDEB887},
    {"cadetblue", 0x5F9EA0}, {"chartreuse", 0x7FFF00}, {"chocolate", 0xD2691E},
    {"coral", 0xFF7F50}, {"cornflowerblue", 0x6495ED}, {"cornsilk", 0xFFF8DC},
    {"crimson", 0xDC143C}, {"cyan", 0x00FFFF}, {"darkblue", 0x00008B}, {"darkcyan", 0x008B8B},
    {"darkgoldenrod", 0xB8860B}, {"darkgray", 0xA9A9A9}, {"darkgreen", 0x006400},
    {"darkkhaki", 0xBDB76B}, {"darkmagenta", 0x8B008B}, {"darkolivegreen", 0x556B2F},
    {"darkorange", 0xFF8C00}, {"darkorchid", 0x9932CC}, {"darkred", 0x8B0000},
    {"darksalmon", 0xE9967A}, {"darkseagreen", 0x8FBC8F}, {"darkslateblue", 0x483D8B},
    {"darkslategray", 0x2F4F4F}, {"darkturquoise", 0x00CED1}, {"darkviolet", 0x9400D3},
    {"deeppink", 0xFF1493}, {"deepskyblue", 0x00BFFF}, {"dimgray", 0x696969},
    {"dodgerblue", 0x1E90FF}, {"firebrick", 0xB22222}, {"floralwhite", 0xFFFAF0},
    {"forestgreen", 0x228B22}, {"fuchsia", 0xFF00FF}, {"gainsboro", 0xDCDCDC},
    {"ghostwhite", 0xF8F8FF}, {"gold", 0xFFD700}, {"goldenrod", 0xDAA520}, {"gray", 0x808080},
    {"green", 0x008000}, {"greenyellow", 0xADFF2F}, {"honeydew", 0xF0FFF0},
    {"hotpink", 0xFF69B4}, {"indianred", 0xCD5C5C}, {"indigo", 0x4B0082}, {"ivory", 0xFFFFF0},
    {"khaki", 0xF0E68C}, {"lavender", 0xE6E6FA}, {"lavenderblush", 0xFFF0F5},
    {"lawngreen", 0x7CFC00}, {"lemonchiffon", 0xFFFACD}, {"lightblue", 0xADD8E6},
    {"lightcoral", 0xF08080}, {"lightcyan", 0xE0FFFF}, {"lightgoldenrodyellow", 0xFAFAD2},
    {"lightgreen", 0x90EE90}, {"lightgrey", 0xD3D3D3}, {"lightpink", 0xFFB6C1},
    {"lightsalmon", 0xFFA07A}, {"lightseagreen", 0x20B2AA}, {"lightskyblue", 0x87CEFA},
    {"lightslategray", 0x778899}, {"lightsteelblue", 0xB0C4DE}, {"lightyellow", 0xFFFFE0},
    {"lime", 0x00FF00}, {"limegreen", 0x32CD32}, {"linen", 0xFAF0E6}, {"magenta", 0xFF00FF},
    {"maroon", 0x800000}, {"mediumaquamarine", 0x66CDAA}, {"mediumblue", 0x0000CD},
    {"mediumorchid", 0xBA55D3}, {"mediumpurple", 0x9370DB}, {"mediumseagreen", 0x3CB371},
    {"mediumslateblue", 0x7B68EE}, {"mediumspringgreen", 0x00FA9A},
    {"mediumturquoise", 0x48D1CC}, {"mediumvioletred", 0xC71585}, {"midnightblue", 0x191970},
    {"mintcream", 0xF5FFFA}, {"mistyrose", 0xFFE4E1}, {"moccasin", 0xFFE4B5},
    {"navajowhite", 0xFFDEAD}, {"navy", 0x000080}, {"oldlace", 0xFDF5E6}, {"olive", 0x808000},
    {"olivedrab", 0x6B8E23}, {"orange", 0xFFA500}, {"orangered", 0xFF4500},
    {"orchid", 0xDA70D6}, {"palegoldenrod", 0xEEE8AA}, {"palegreen", 0x98FB98},
    {"paleturquoise", 0xAFEEEE}, {"palevioletred", 0xDB7093}, {"papayawhip", 0xFFEFD5},
    {"peachpuff", 0xFFDAB9}, {"peru", 0xCD853F}, {"pink", 0xFFC0CB}, {"plum", 0xDDA0DD},
    {"powderblue", 0xB0E0E6}, {"purple", 0x800080}, {"red", 0xFF0000},
    {"rosybrown", 0xBC8F8F}, {"royalblue", 0x4169E1}, {"saddlebrown", 0x8B4513},
    {"salmon", 0xFA8072}, {"sandybrown", 0xF4A460}, {"seagreen", 0x2E8B57},
    {"seashell", 0xFFF5EE}, {"sienna", 0xA0522D}, {"silver", 0xC0C0C0}, {"skyblue", 0x87CEEB},
    {"slateblue", 0x6A5ACD}, {"slategray", 0x708090}, {"snow", 0xFFFAFA},
    {"springgreen", 0x00FF7F}, {"steelblue", 0x4682B4}, {"tan", 0xD2B48C}, {"teal", 0x008080},
    {"thistle", 0xD8BFD8}, {"tomato", 0xFF6347}, {"turquoise", 0x40E0D0},
    {"violet", 0xEE82EE}, {"wheat", 0xF5DEB3}, {"white", 0xFFFFFF},
    {"whitesmoke", 0xF5F5F5}, {"yellow", 0xFFFF00}, {"yellowgreen", 0x9ACD32},
    {"brass", 0xB5A642},
};

// The table holds the bare name, as Parse_HTMLEntity compares it with the units after the "&" and
// without the ";". The codes fit 16 bits, so a named entity yields one UTF-16 unit.
struct EntityDef {
  const char* name;  // with the "&"
  uint16_t code;
};

// Latin-1 entities, U+00A0 upwards in order.
const char* const kLatin1[] = {
    "nbsp",   "iexcl",  "cent",   "pound",  "curren", "yen",    "brvbar", "sect",   "uml",
    "copy",   "ordf",   "laquo",  "not",    "shy",    "reg",    "macr",   "deg",    "plusmn",
    "sup2",   "sup3",   "acute",  "micro",  "para",   "middot", "cedil",  "sup1",   "ordm",
    "raquo",  "frac14", "frac12", "frac34", "iquest", "Agrave", "Aacute", "Acirc",  "Atilde",
    "Auml",   "Aring",  "AElig",  "Ccedil", "Egrave", "Eacute", "Ecirc",  "Euml",   "Igrave",
    "Iacute", "Icirc",  "Iuml",   "ETH",    "Ntilde", "Ograve", "Oacute", "Ocirc",  "Otilde",
    "Ouml",   "times",  "Oslash", "Ugrave", "Uacute", "Ucirc",  "Uuml",   "Yacute", "THORN",
    "szlig",  "agrave", "aacute", "acirc",  "atilde", "auml",   "aring",  "aelig",  "ccedil",
    "egrave", "eacute", "ecirc",  "euml",   "igrave", "iacute", "icirc",  "iuml",   "eth",
    "ntilde", "ograve", "oacute", "ocirc",  "otilde", "ouml",   "divide", "oslash", "ugrave",
    "uacute", "ucirc",  "uuml",   "yacute", "thorn",  "yuml",
};

// Greek capitals from U+0391 (U+03A2 has no letter) and small letters from U+03B1.
const char* const kGreekUpper[] = {"Alpha", "Beta", "Gamma", "Delta",   "Epsilon", "Zeta",
                                   "Eta",   "Theta", "Iota", "Kappa",   "Lambda",  "Mu",
                                   "Nu",    "Xi",   "Omicron", "Pi",    "Rho",     nullptr,
                                   "Sigma", "Tau",  "Upsilon", "Phi",   "Chi",     "Psi",
                                   "Omega"};
// The index is the distance from U+03B1, so the order must not change. The final sigma, "sigmaf",
// at index 17 gives U+03C2, the place that is empty among the capitals.
const char* const kGreekLower[] = {"alpha", "beta", "gamma", "delta",   "epsilon", "zeta",
                                   "eta",   "theta", "iota", "kappa",   "lambda",  "mu",
                                   "nu",    "xi",   "omicron", "pi",    "rho",     "sigmaf",
                                   "sigma", "tau",  "upsilon", "phi",   "chi",     "psi",
                                   "omega"};

// Names outside the three ordered lists, each with its own code. Case matters: "dagger" and
// "Dagger", or "larr" and "lArr", are different characters.
const EntityDef kEntities[] = {
    {"quot", 34},      {"amp", 38},       {"lt", 60},        {"gt", 62},
    {"OElig", 338},    {"oelig", 339},    {"Scaron", 352},   {"scaron", 353},
    {"Yuml", 376},     {"fnof", 402},     {"thetasym", 977}, {"upsih", 978},
    {"piv", 982},      {"ndash", 8211},   {"mdash", 8212},   {"lsquo", 8216},
    {"rsquo", 8217},   {"sbquo", 8218},   {"ldquo", 8220},   {"rdquo", 8221},
    {"bdquo", 8222},   {"dagger", 8224},  {"Dagger", 8225},  {"permil", 8240},
    {"lsaquo", 8249},  {"rsaquo", 8250},  {"euro", 8364},    {"image", 8465},
    {"weierp", 8472},  {"real", 8476},    {"trade", 8482},   {"alefsym", 8501},
    {"larr", 8592},    {"uarr", 8593},    {"rarr", 8594},    {"darr", 8595},
    {"harr", 8596},    {"crarr", 8629},   {"lArr", 8656},    {"uArr", 8657},
    {"rArr", 8658},    {"dArr", 8659},    {"hArr", 8660},    {"forall", 8704},
    {"part", 8706},    {"exist", 8707},   {"empty", 8709},   {"nabla", 8711},
    {"isin", 8712},    {"notin", 8713},   {"ni", 8715},      {"prod", 8719},
    {"sum", 8721},     {"minus", 8722},   {"lowast", 8727},  {"radic", 8730},
    {"prop", 8733},    {"infin", 8734},   {"ang", 8736},     {"and", 8743},
    {"or", 8744},      {"cap", 8745},     {"cup", 8746},     {"int", 8747},
    {"there4", 8756},  {"sim", 8764},     {"cong", 8773},    {"asymp", 8776},
    {"ne", 8800},      {"equiv", 8801},   {"le", 8804},      {"ge", 8805},
    {"sub", 8834},     {"sup", 8835},     {"nsub", 8836},    {"sube", 8838},
    {"supe", 8839},    {"oplus", 8853},   {"otimes", 8855},  {"perp", 8869},
    {"sdot", 8901},    {"lceil", 8968},   {"rceil", 8969},   {"lfloor", 8970},
    {"rfloor", 8971},  {"lang", 9001},    {"rang", 9002},    {"loz", 9674},
    {"spades", 9824},  {"clubs", 9827},   {"hearts", 9829},  {"diams", 9830},
};

bool IsSpace(uint16_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsLetter(uint16_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsDigit(uint16_t c) { return c >= '0' && c <= '9'; }
// Folds ASCII letters and leaves other units as they are.
uint16_t Upper(uint16_t c) { return c >= 'a' && c <= 'z' ? c - 32 : c; }

// Units equal to an ASCII name without case and with equal length.
bool EqualsNoCase(const uint16_t* u, uint32_t n, const char* name) {
  size_t len = strlen(name);
  if (len != n) return false;
  for (uint32_t i = 0; i < n; i++)
    if (Upper(u[i]) != Upper((uint8_t)name[i])) return false;
  return true;
}

// Entity names need the exact case: "Agrave" is U+00C0 and "agrave" is U+00E0.
bool EqualsExact(const uint16_t* u, uint32_t n, const char* name) {
  size_t len = strlen(name);
  if (len != n) return false;
  for (uint32_t i = 0; i < n; i++)
    if (u[i] != (uint8_t)name[i]) return false;
  return true;
}

// Keeps the top 5, 6 and 5 bits of red, green and blue. Orange 0xFFA500 gives 31, 41 and 0, packed
// as 0xFD20.
uint16_t Rgb565(uint32_t rgb) {
  uint32_t r = (rgb >> 16) & 0xFF, g = (rgb >> 8) & 0xFF, b = rgb & 0xFF;
  return (uint16_t)(((r >> 3) << 11) | ((g >> 2) << 5) | (b >> 3));
}

// Both pointers point into the tag text handed to Parse_HTMLTag and are not terminated, so the
// lengths are needed and the text must outlive the Attr.
struct Attr {
  const uint16_t* name;
  uint32_t nameLen;
  const uint16_t* value;
  uint32_t valueLen;
};

// Reads up to 20 attributes from [u, u + n).
int ReadAttributes(const uint16_t* u, int32_t n, Attr* attrs) {
  // Works on the span between the tag name and the last character. For color="#FF0000" size=3 it
  // yields two attributes with the values #FF0000 and 3, without the quotes.
  int count = 0;
  int32_t i = 0;
  while (i < n) {
    while (i < n && !IsLetter(u[i])) i++;
    if (i >= n) break;
    Attr a{};
    a.name = u + i;
    while (i < n && IsLetter(u[i])) i++;
    a.nameLen = (uint32_t)(u + i - a.name);
    while (i < n && u[i] != '=') {
      if (u[i] != ' ' && u[i] != '\t')
        CAPTION_LOGE(CAPTION_TAG_PARSER, " [%d] Unexpected Character! (0x%04X)\n", __LINE__, u[i]);
      i++;
    }
    // A name with no "=" after it is dropped and ends the reading, as does an "=" with nothing
    // behind it.
    if (i >= n) break;
    i++;  // "="
    while (i < n && (u[i] == ' ' || u[i] == '\t')) i++;
    if (i >= n) break;
    if (u[i] == '"' || u[i] == '\'') {
      // A quoted value runs to the same kind of quote, so it may hold blanks or the other quote.
      // If the closing quote is missing, it takes the rest of the span.
      uint16_t q = u[i++];
      a.value = u + i;
      while (i < n && u[i] != q) i++;
      a.valueLen = (uint32_t)(u + i - a.value);
      if (i < n) i++;
    } else {
      a.value = u + i;
      while (i < n && u[i] != ' ' && u[i] != '\t') i++;
      a.valueLen = (uint32_t)(u + i - a.value);
    }
    attrs[count++] = a;
    // The caller's array has CAPTION_TAG_MAX_ATTRS entries; stopping here keeps the next write
    // inside it.
    if (count >= CAPTION_TAG_MAX_ATTRS) {
      CAPTION_LOGE(CAPTION_TAG_PARSER, " [%d] Argument Count is FULL! (COUNT = %d)\n", __LINE__, count);
      break;
    }
  }
  return count;
}

// Decimal digits of a SYNC value: 0 ok, -1 bad. Saturates instead of overflowing.
int SyncValue(const Attr& a, int32_t* out) {
  // An empty value or one that starts with something else than a digit leaves *out alone, while
  // "12x" stores 12 and still returns -1.
  if (a.valueLen == 0 || !IsDigit(a.value[0])) return -1;
  int64_t v = 0;
  for (uint32_t i = 0; i < a.valueLen; i++) {
    if (!IsDigit(a.value[i])) {
      *out = (int32_t)v;
      return -1;
    }
    v = v * 10 + (a.value[i] - '0');
    // v is held at INT32_MAX, so the next multiplication by ten stays far within 64 bits.
    if (v > INT32_MAX) v = INT32_MAX;
  }
  *out = (int32_t)v;
  return 0;
}

// Display mode bit that a tag switches on, or 0 for a tag without one.
uint32_t ModeBit(uint32_t id) {
  switch (id) {
    case E_HTML_TAG_B: return CAPTION_MODE_BOLD;
    case E_HTML_TAG_CENTER: return CAPTION_MODE_CENTER;
    case E_HTML_TAG_I: return CAPTION_MODE_ITALIC;
    case E_HTML_TAG_U: return CAPTION_MODE_UNDERLINE;
    default:
      // Relies on the six heading ids and their six mode bits both being consecutive: H3 is two
      // after H1, so its bit is CAPTION_MODE_H1 << 2.
      if (id >= E_HTML_TAG_H1 && id <= E_HTML_TAG_H6) return CAPTION_MODE_H1 << (id - E_HTML_TAG_H1);
      return 0;
  }
}

// Takes a colour name or six hex digits with or without a "#". On bad input it returns before the
// command, so the current font colour stays.
void ApplyFontColor(const Attr& a) {
  if (a.valueLen > 30) {
    CAPTION_LOGE(CAPTION_TAG_PARSER, " [%d] Too Long Color Name! ([%d] >> [%d])\n", __LINE__,
                 (int)a.valueLen, 30);
    return;
  }
  // Room for the 30 characters let through above and the terminator. The copy serves the hex
  // parsing and the log lines.
  char text[31];
  for (uint32_t i = 0; i < a.valueLen; i++) {
    if (a.value[i] > 127) {
      CAPTION_LOGE(CAPTION_TAG_PARSER, " [%d] Bad Color Name Character! [0x%04X]\n", __LINE__, a.value[i]);
      return;
    }
    text[i] = (char)a.value[i];
  }
  text[a.valueLen] = 0;
  int32_t named = Caption_ColorByName(a.value, a.valueLen);
  uint32_t color;
  // Black is 0 and a valid result, so the test is for negative values and not for zero.
  if (named >= 0) {
    color = (uint32_t)named;
  } else if (a.valueLen == 6 || (a.valueLen == 7 && a.value[0] == '#')) {
    // "#FF8000" skips the "#", collects 0xFF8000 and becomes 0xFC00 in 16 bits.
    const char* hex = text + (a.valueLen == 7 ? 1 : 0);
    uint32_t rgb = 0;
    for (int i = 0; i < 6; i++) {
      char c = hex[i];
      int d = (c >= '0' && c <= '9') ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                       : -1;
      if (d < 0) {
        CAPTION_LOGE(CAPTION_TAG_PARSER, " [%d] RGB Color Data is bad! (DATA = %s,  VALUE = 0x%08X)\n",
                     __LINE__, text, (unsigned)rgb);
        return;
      }
      rgb = (rgb << 4) | (uint32_t)d;
    }
    color = Rgb565(rgb);
  } else {
    CAPTION_LOGE(CAPTION_TAG_PARSER, " [%d] RGB Color Data Parsing Failed! (RGB DATA = %s)\n", __LINE__,
                 text);
    return;
  }
  Parse_TagCommand(E_TAGCMD_SET_FONT_COLOR, &color);
}

bool NameEquals(const uint16_t* a, uint32_t an, const uint16_t* b, uint32_t bn) {
  if (an != bn) return false;
  for (uint32_t i = 0; i < an; i++)
    if (a[i] != b[i]) return false;
  return true;
}

// Picks the caption class for a P tag and leaves its index in uiClassIndex. CAPTION_MAX_CLASSES,
// one past the last valid index, stands for no match, so users of the index must check for it.
void ApplyClass(CaptionTagControl* tc, const Attr* attrs, int count) {
  DivxCaptionParserInfo* p = pstDivxCaptionParserInfo;
  // Without parser info the count is 0, and the later uses of p are not reached.
  uint32_t classes = p ? p->uiClassCount : 0;
  if (classes > CAPTION_MAX_CLASSES) classes = CAPTION_MAX_CLASSES;
  if (count == 1 && EqualsNoCase(attrs[0].name, attrs[0].nameLen, "CLASS")) {
    // Keeps a pointer into the caller's tag text and no copy, so it holds good only as long as
    // that text does.
    tc->pusClassValue = attrs[0].value;
    tc->uiClassValueLen = attrs[0].valueLen;
    // With a single class the value is not compared: whatever name the tag gives, it belongs to
    // class 0.
    if (classes == 1) {
      tc->uiClassIndex = 0;
      return;
    }
    // Class names are kept cut to their field; values compare after the same cut.
    uint16_t up[CAPTION_NAME_UNITS];
    uint32_t n = attrs[0].valueLen < CAPTION_NAME_UNITS ? attrs[0].valueLen : CAPTION_NAME_UNITS;
    {
      // The value is put in upper case and then compared exactly, so the registered names have to
      // be in upper case to match.
      for (uint32_t i = 0; i < n; i++) up[i] = Upper(attrs[0].value[i]);
      for (uint32_t c = 0; c < classes; c++)
        if (NameEquals(p->astClass[c].ausName, p->astClass[c].uiNameLen, up, n)) {
          tc->uiClassIndex = c;
          return;
        }
      // Names merged into a class are tried after the classes' own names, so an own name wins when
      // both are equal.
      for (uint32_t c = 0; c < classes; c++) {
        uint32_t m = p->astClass[c].uiMergedCount;
        if (m > CAPTION_MAX_CLASSES) m = CAPTION_MAX_CLASSES;
        for (uint32_t k = 0; k < m; k++)
          if (NameEquals(p->astClass[c].aausMergedName[k], p->astClass[c].auiMergedNameLen[k], up, n)) {
            tc->uiClassIndex = c;
            return;
          }
      }
    }
    CAPTION_LOGE(CAPTION_TAG_PARSER, "[%d] Unregistered Class Name!\n", __LINE__);
    tc->uiClassIndex = CAPTION_MAX_CLASSES;
    return;
  }
  tc->pusClassValue = nullptr;
  tc->uiClassValueLen = 0;
  // A P tag without a usable CLASS attribute belongs to the last class if that one has no name.
  if (classes > 0 && p->astClass[classes - 1].uiNameLen == 0) {
    tc->uiClassIndex = classes - 1;
    return;
  }
  CAPTION_LOGE(CAPTION_TAG_PARSER, "[%d] Unregistered Class Name!\n", __LINE__);
  tc->uiClassIndex = CAPTION_MAX_CLASSES;
}

// Entity being collected by a parser (with its "&").
uint16_t s_entity[16];
// Units held in s_entity, including the "&". Caption_EntityFeed goes on collecting up to 12 and
// may add one last unit, so at most 13 of the 16 places are used. Being static, the buffer serves
// one entity at a time.
uint32_t s_entityCount;

}  // namespace

extern "C" {

// Returns the colour in 16-bit form, so "Red" gives 0xF800, or -1 if the name is not in kColors.
int32_t Caption_ColorByName(const uint16_t* units, uint32_t count) {
  for (const ColorDef& c : kColors)
    if (EqualsNoCase(units, count, c.name)) return Rgb565(c.rgb);
  return -1;
}

void Caption_ResetTagStack(void) {
  CaptionTagControl* tc = g_pstCaptionTagControl;
  if (!tc) return;
  // A zero uiTagId marks a pool entry as free, so clearing the memory frees them. uiPoolStart can
  // stay, being no more than the place where the next search begins. Display mode and font colour
  // are not restored here.
  memset(tc->astPool, 0, sizeof(tc->astPool));
  tc->uiStackCount = 0;
}

// Takes one whole tag from "<" to its last character, applies it and returns its kind combined
// with its id. An unknown name gives the single kind with id 0. The result is 0 if the text cannot
// be a tag, and -1 for missing input or a bad SYNC value.
int32_t Parse_HTMLTag(const uint16_t* u, int32_t n) {
  if (!u || n <= 0) return -1;
  if (n == 1 || u[0] != '<' || IsSpace(u[0])) return 0;
  CaptionTagControl* tc = g_pstCaptionTagControl;
  int32_t i = 1;
  bool closing = false;
  if (u[1] == '/') {
    closing = true;
    i = 2;
  }
  int32_t nameStart = i;
  while (i < n && !IsSpace(u[i])) i++;
  int32_t nameEnd = i;
  // Without attributes the ">" directly follows the name and was taken along by the loop: "<b>"
  // leaves "b".
  if (nameEnd > nameStart && u[nameEnd - 1] == '>') nameEnd--;
  int32_t nameLen = nameEnd - nameStart;
  if (nameLen <= 0) return 0;  // "<>" or "</>"
  if (nameLen > 30) return 0;
  for (int32_t k = nameStart; k < nameEnd; k++)
    if (u[k] > 127) return 0;
  uint32_t id = 0, paired = 0;
  for (const TagDef& t : kTags)
    if (EqualsNoCase(u + nameStart, (uint32_t)nameLen, t.name)) {
      id = t.id;
      paired = t.paired;
      break;
    }
  int32_t kind = paired ? (closing ? CAPTION_TAG_KIND_CLOSE : CAPTION_TAG_KIND_OPEN) : CAPTION_TAG_KIND_SINGLE;

  // Attributes: after the name, up to the tag's last character.
  Attr attrs[CAPTION_TAG_MAX_ATTRS];
  int attrCount = 0;
  // The last unit is left out as the ">". In "<font color=red>", 16 units long, the name ends at 5
  // and the 10 units " color=red" are read.
  int32_t attrEnd = n - 1;
  if (i < attrEnd) {
    attrCount = ReadAttributes(u + i, attrEnd - i, attrs);
  } else {
    CAPTION_LOGE(CAPTION_TAG_PARSER, " [%d] Input Argument is bad! (0x%08X, %d, 0x%08X)\n", __LINE__, 0,
                 (int)(attrEnd - i), 0);
  }
  // Without the tag control the tag is still recognised and reported, but has no effect.
  if (!tc) return kind | (int32_t)id;

  if (id == E_HTML_TAG_SYNC && !closing) {
    // A SYNC without START or END covers the time from 0 to the largest value; the attributes then
    // narrow it.
    tc->iSyncStart = 0;
    tc->iSyncEnd = 2147483647;
    for (int a = 0; a < attrCount; a++) {
      int32_t* target = nullptr;
      if (EqualsNoCase(attrs[a].name, attrs[a].nameLen, "START")) target = &tc->iSyncStart;
      else if (EqualsNoCase(attrs[a].name, attrs[a].nameLen, "END")) target = &tc->iSyncEnd;
      if (target && SyncValue(attrs[a], target) < 0) return -1;
    }
  } else if (id == E_HTML_TAG_P && !closing) {
    ApplyClass(tc, attrs, attrCount);
  }

  if (kind == CAPTION_TAG_KIND_CLOSE) {
    if (tc->uiStackCount == 0) {
      CAPTION_LOGE(CAPTION_TAG_PARSER, " [%d] OOPS! Tag Queue is already EMPTY!\n", __LINE__);
      return kind | (int32_t)id;
    }
    int32_t at = -1;
    // The search runs from the newest entry down, so a closing tag ends the innermost open tag of
    // its type.
    for (int32_t s = (int32_t)tc->uiStackCount - 1; s >= 0; s--)
      if (tc->astPool[tc->auiStack[s]].uiTagId == id) {
        at = s;
        break;
      }
    if (at < 0) {
      CAPTION_LOGE(CAPTION_TAG_PARSER, " [%d] OOPS! Don't find the matching tag type!\n", __LINE__);
      return kind | (int32_t)id;
    }
    CaptionTagEntry& e = tc->astPool[tc->auiStack[at]];
    DivxCaptionParserInfo* p = pstDivxCaptionParserInfo;
    uint32_t bit = ModeBit(id);
    // Puts back just the bit this tag owns, as it was when the tag opened. In <b><b></b></b> the
    // inner entry saved bold as set, so the first </b> keeps bold and the second clears it.
    if (p && bit) p->uiDisplayMode = (p->uiDisplayMode & ~bit) | (e.uiSaved & bit);
    if (p && id == E_HTML_TAG_FONT) p->usFontColor = (uint16_t)e.uiSaved;
    e.uiTagId = 0;
    e.uiSaved = 0;
    for (uint32_t s = (uint32_t)at; s + 1 < tc->uiStackCount; s++) tc->auiStack[s] = tc->auiStack[s + 1];
    tc->uiStackCount--;
    return kind | (int32_t)id;
  }

  if (kind == CAPTION_TAG_KIND_OPEN) {
    // A tag that finds the stack full returns here, before its effect, since there would be no
    // saved state for its closing tag to restore.
    if (tc->uiStackCount >= CAPTION_TAG_STACK) {
      CAPTION_LOGE(CAPTION_TAG_PARSER, " [%d] OOPS! Tag Queue is already FULL!\n", __LINE__);
      return kind | (int32_t)id;
    }
    int32_t free = -1;
    // auiStack keeps the order of opening and astPool the data. As entries can be freed out of
    // order, a free one is searched for in a ring from uiPoolStart.
    for (uint32_t k = 0; k < CAPTION_TAG_STACK; k++) {
      uint32_t at = (tc->uiPoolStart + k) % CAPTION_TAG_STACK;
      if (tc->astPool[at].uiTagId == 0) {
        free = (int32_t)at;
        break;
      }
    }
    if (free < 0) {
      CAPTION_LOGE(CAPTION_TAG_PARSER, " [%d] OOPS! Don't find the empty list element!\n", __LINE__);
      return kind | (int32_t)id;
    }
    tc->uiPoolStart = ((uint32_t)free + 1) % CAPTION_TAG_STACK;
    tc->auiStack[tc->uiStackCount++] = (uint32_t)free;
    CaptionTagEntry& e = tc->astPool[free];
    e.uiTagId = id;
    DivxCaptionParserInfo* p = pstDivxCaptionParserInfo;
    // The state must be saved before the commands below change it, or the closing tag would
    // restore the tag's own effect.
    if (id == E_HTML_TAG_FONT) e.uiSaved = p ? p->usFontColor : 0;
    else e.uiSaved = p ? (p->uiDisplayMode & ModeBit(id)) : 0;
  }

  // Effect of opening and single tags.
  uint32_t bit = ModeBit(id);
  // bit is nonzero for opening tags alone here, because the tags with a mode are paired in kTags
  // and closing ones have returned already.
  if (bit) {
    Parse_TagCommand(E_TAGCMD_SET_DISPLAY_MODE, &bit);
  } else if (id == E_HTML_TAG_BR) {
    Parse_TagCommand(E_TAGCMD_NEW_LINE, nullptr);
  } else if (id == E_HTML_TAG_FONT) {
    // Other FONT attributes are ignored; with several COLOR attributes the last valid one stays.
    for (int a = 0; a < attrCount; a++)
      if (EqualsNoCase(attrs[a].name, attrs[a].nameLen, "COLOR")) ApplyFontColor(attrs[a]);
  }
  return kind | (int32_t)id;
}

// Decodes one entity including its "&" and returns the code point, or 0 if it is none, in which
// case the caller keeps the text as it was. A name may lack its ";" but a number may not, so "&lt"
// works and "&#60" does not.
uint32_t Parse_HTMLEntity(const uint16_t* u, int32_t n) {
  if (!u || n <= 2 || u[0] != '&') return 0;
  if (u[1] == '#') {
    // Up to seven digits: every code point, not its low 16 bits. A
    // surrogate is no character.
    if (n < 4 || n > 10 || u[n - 1] != ';') return 0;
    uint32_t v = 0;
    for (int32_t i = 2; i < n - 1; i++) {
      // Numbers are decimal only: "&#60;" gives 60, while "&#x3C;" fails at the "x". Seven digits
      // reach 9999999 at most, so v cannot overflow before the range check.
      if (!IsDigit(u[i])) return 0;
      v = v * 10 + (u[i] - '0');
    }
    if (v > 0x10FFFF) return 0;
    return v >= 0xD800 && v <= 0xDFFF ? HU_UTF8_REPLACEMENT : v;
  }
  if (u[n - 1] == ';') n--;
  for (int32_t i = 0; i < n; i++)
    if (u[i] > 127) return 0;
  const uint16_t* name = u + 1;
  uint32_t len = (uint32_t)(n - 1);
  // The code follows from the place in the list: "copy" is at index 9 and gives 0xA9. "nbsp" at
  // index 0 becomes a plain space instead of U+00A0.
  for (uint32_t i = 0; i < sizeof(kLatin1) / sizeof(kLatin1[0]); i++)
    if (EqualsExact(name, len, kLatin1[i])) return i == 0 ? 0x20 : (uint16_t)(0xA0 + i);
  for (uint32_t i = 0; i < sizeof(kGreekUpper) / sizeof(kGreekUpper[0]); i++)
    if (kGreekUpper[i] && EqualsExact(name, len, kGreekUpper[i])) return (uint16_t)(0x391 + i);
  for (uint32_t i = 0; i < sizeof(kGreekLower) / sizeof(kGreekLower[0]); i++)
    if (EqualsExact(name, len, kGreekLower[i])) return (uint16_t)(0x3B1 + i);
  for (const EntityDef& e : kEntities)
    if (EqualsExact(name, len, e.name)) return e.code;
  return 0;
}

// Has to come before the first Caption_EntityFeed, which adds to the "&" stored here.
void Caption_EntityBegin(void) {
  s_entity[0] = '&';
  s_entityCount = 1;
}

// Puts the collected units back as ordinary text, which is how a lone "&" or an unknown entity
// stays visible.
void Caption_EntityFlush(void) {
  Caption_PendingAddUnits(s_entity, s_entityCount);
  s_entityCount = 0;
}

static void EntityDecode(void) {
  uint32_t code = Parse_HTMLEntity(s_entity, (int32_t)s_entityCount);
  if (code > 0xFFFF) {
    // The text is UTF-16: a character past U+FFFF takes a pair.
    Caption_PendingAdd((uint16_t)(0xD800 + ((code - 0x10000) >> 10)));
    Caption_PendingAdd((uint16_t)(0xDC00 + ((code - 0x10000) & 0x3FF)));
    s_entityCount = 0;
  } else if (code) {
    Caption_PendingAdd((uint16_t)code);
    s_entityCount = 0;
  } else {
    Caption_EntityFlush();
  }
}

// Takes the next character of a started entity and tells the caller how to go on. After REPLAY the
// character was not used and must be handled as normal text, after DONE it was used up, and after
// RESTART a new entity has begun with it.
int Caption_EntityFeed(uint16_t c) {
  if (c == ';') {
    s_entity[s_entityCount++] = c;
    EntityDecode();
    return CAPTION_ENTITY_DONE;
  }
  if (IsSpace(c)) {
    // A blank or line end closes an entity that has no ";": "&lt 5" gives "<", and the space is
    // then handled by the caller.
    EntityDecode();
    return CAPTION_ENTITY_REPLAY;
  }
  if (c == '&') {
    // The second "&" shows that the first began no entity: "&a&lt;" leaves "&a" as text and starts
    // again for "&lt;".
    Caption_EntityFlush();
    Caption_EntityBegin();
    return CAPTION_ENTITY_RESTART;
  }
  if (c == '<') {
    // A "<" may open a tag, so what was collected goes out undecoded and the caller gets the "<"
    // back.
    Caption_EntityFlush();
    return CAPTION_ENTITY_REPLAY;
  }
  // "#" counts only right after the "&". The limit of 12 leaves room for the longest entity that
  // can be decoded, ten units as in "&thetasym;".
  if ((c == '#' && s_entityCount == 1) || ((IsLetter(c) || IsDigit(c)) && s_entityCount < 12)) {
    s_entity[s_entityCount++] = c;
    return CAPTION_ENTITY_MORE;
  }
  // The character that cannot belong to an entity goes out with the collected text, so "&T."
  // appears unchanged and the caller must not add the "." again.
  s_entity[s_entityCount++] = c;
  Caption_EntityFlush();
  return CAPTION_ENTITY_DONE;
}

}  // extern "C"
