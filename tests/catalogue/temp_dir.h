/*
 * Gives a test a folder of its own on disk, with helpers that write and read whole files.
 */
#pragma once
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

// A fresh folder below the system's temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "tovimo-XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        // The error code overload keeps a failed removal from throwing out of the destructor.
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path Write(const std::string& rel, const std::string& bytes = "x") const {
        return WriteAt(path_ / rel, bytes);
    }
    static std::filesystem::path WriteAt(const std::filesystem::path& p,
                                         const std::string& bytes = "x") {
        std::filesystem::create_directories(p.parent_path());
        // The unnamed stream is closed at the end of this statement, so the bytes are written
        // before the path is returned.
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }

private:
    std::filesystem::path path_;
};

// A file that cannot be opened reads as an empty string.
inline std::string ReadAll(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
