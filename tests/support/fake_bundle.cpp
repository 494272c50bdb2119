/*
 * Writes fake macOS application bundles to disk and sets up a scope that puts the fake tools
 * directory ahead of PATH. write_fake_bundle lays out Contents/Info.plist, the executable and
 * _CodeSignature, where marker files carry the signed, tampered and unnotarized states.
 * ScopedFakeTools reads back the call log that the tools append to through FAKE_TOOL_LOG.
 */
#include "tests/support/fake_bundle.h"

#include <cstdlib>
#include <fstream>

namespace falvorn::test {

void write_fake_bundle(const std::filesystem::path& app, const FakeBundle& bundle) {
    const auto contents = app / "Contents";
    // The generated plist records the executable, identifier and version unless info_plist
    // replaces it whole.
    write_text(contents / "Info.plist",
               bundle.info_plist.value_or("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                          "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                                          "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                                          "<plist version=\"1.0\">\n<dict>\n"
                                          "\t<key>CFBundleExecutable</key>\n\t<string>" +
                                          bundle.executable +
                                          "</string>\n"
                                          "\t<key>CFBundleIdentifier</key>\n\t<string>" +
                                          bundle.identifier +
                                          "</string>\n"
                                          "\t<key>CFBundleShortVersionString</key>\n\t<string>" +
                                          bundle.version + "</string>\n</dict>\n</plist>\n"));
    // The executable's content is the architecture list, e.g. "x86_64 arm64\n".
    write_text(contents / "MacOS" / bundle.executable, bundle.archs + "\n");
    const auto signature = contents / "_CodeSignature";
    // Created in every case, even for an unsigned bundle.
    std::filesystem::create_directories(signature);
    if (bundle.is_signed) {
        write_text(signature / "fake-identity",
                   bundle.identity_text.value_or("Identifier=" + bundle.identifier + "\n" +
                                                 "Authority=Developer ID Application: Example (" +
                                                 bundle.team + ")\nTeamIdentifier=" + bundle.team + "\n"));
    }
    if (bundle.tampered) {
        write_text(signature / "fake-tampered", "");
    }
    // Only a missing notarization leaves a marker, so the default writes nothing.
    if (!bundle.notarized) {
        write_text(signature / "fake-unnotarized", "");
    }
}

// For example, mount_dir /tmp/m gives "FAKE-DMG /tmp/m\n".
std::string fake_image_text(const std::filesystem::path& mount_dir) {
    return "FAKE-DMG " + mount_dir.string() + "\n";
}

ScopedFakeTools::ScopedFakeTools(const std::filesystem::path& log_path)
    : log_path_(log_path),
      path_("PATH", std::string(FALVORN_FAKES_DIR) + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "")),
      log_("FAKE_TOOL_LOG", log_path.string()) {}

// A missing log file gives an empty vector.
std::vector<std::string> ScopedFakeTools::calls() const {
    std::vector<std::string> lines;
    std::ifstream in(log_path_);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// For example, prefix "hdiutil " keeps only the fake hdiutil calls.
std::vector<std::string> ScopedFakeTools::calls_starting(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& line : calls()) {
        if (line.starts_with(prefix)) {
            out.push_back(line);
        }
    }
    return out;
}

}  // namespace falvorn::test
