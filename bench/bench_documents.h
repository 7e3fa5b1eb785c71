// The documents the XML benchmarks read: a string file of about 2 KB laid out as the
// service's String.xml, about 10 MB of nested elements with attributes, text, comments
// and references, and 10,000 elements each inside the one before. ASCII only.
#pragma once

#include <cstdint>
#include <string>

namespace q63::bench {

// Builds the string in order by plain appending, so each call gives the same bytes. Only the
// message count is open: it is what brings the text up to size.
inline std::string StringTableDocument() {
  std::string s = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Strings>\n";
  s += "  <ManageProfile>\n    <Profile>Profile</Profile>\n    <Rename>Rename</Rename>\n";
  s += "    <Delete>Delete the profile &amp; its macros?</Delete>\n  </ManageProfile>\n";
  s += "  <FUNCTIONS>\n";
  const char* keys[] = {"No_Function", "Left",           "Right",      "Middle",       "Back",
                        "Forward",     "DPI_Select",     "DPI_Up",     "DPI_Down",     "Scroll_Up",
                        "Scroll_Down", "Profile_Select", "Profile_Up", "Profile_Down", "Sniper"};
  // Each key serves as both tag name and text, so it must be a valid XML name, without spaces or
  // markup characters.
  for (const char* key : keys) {
    s += "    <";
    s += key;
    s += ">";
    s += key;
    s += " button function</";
    s += key;
    s += ">\n";
  }
  s += "  </FUNCTIONS>\n  <!-- messages shown by the configuration program -->\n";
  s += "  <MESSAGES>\n";
  // The size is tested before each message of about 50 bytes, so the text stops just past 1950 and
  // the closing tags bring it to about 2 KB.
  for (int i = 0; s.size() < 1950; ++i) {
    s += "    <M" + std::to_string(i) + " id=\"" + std::to_string(100 + i) + "\">Message &lt;" +
         std::to_string(i) + "&gt; &#233;</M" + std::to_string(i) + ">\n";
  }
  s += "  </MESSAGES>\n</Strings>\n";
  return s;
}

inline std::string LargeDocument() {
  std::string s = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<catalog version=\"2\">\n";
  uint32_t seed = 12345;
  // The fixed seed and the wrap of unsigned 32-bit arithmetic make the numbers repeat on every
  // run; each is 0 to 32767, the first being 21468.
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) & 0x7FFF;
  };
  // Tested only between sections, so the document ends on a whole section, slightly over
  // 10,000,000 bytes.
  for (int section = 0; s.size() < 10'000'000; ++section) {
    s += "  <section id=\"s" + std::to_string(section) + "\" kind='plain'>\n";
    s += "    <!-- section " + std::to_string(section) + " -->\n";
    for (int item = 0; item < 20; ++item) {
      s += "    <item n=\"" + std::to_string(item) + "\" price=\"" + std::to_string(next()) +
           "\" flag=\"on\">\n";
      s += "      <name>Item &amp; thing " + std::to_string(next()) + "</name>\n";
      // A bare > is legal in XML text, whereas < must be escaped.
      s += "      <text>Some text with &lt;markup&gt; and &#x42;&#233; references, a > b.</text>\n";
      s += "      <empty a=\"1\" b='2'/>\n";
      s += "      <nested><deeper><deepest x=\"y\">value</deepest></deeper></nested>\n";
      s += "    </item>\n";
    }
    s += "  </section>\n";
  }
  s += "</catalog>\n";
  return s;
}

// Comes to 130,009 bytes: 10,000 × (9 + 4) for the tags plus 9 for the text.
inline std::string DeepNesting() {
  constexpr int kDepth = 10000;
  std::string s;
  for (int i = 0; i < kDepth; ++i) s += "<d a=\"1\">";
  s += "innermost";
  for (int i = 0; i < kDepth; ++i) s += "</d>";
  return s;
}

}  // namespace q63::bench
