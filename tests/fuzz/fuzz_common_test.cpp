// The fuzz targets' shared set-up: what one input leaves on disk stays in the
// targets' private output directory, where the next input's clean-up finds it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "engine/strstack.h"
#include "fuzz_common.h"
#include "support/boundary_stack.h"
#include "support/input_stream.h"

namespace {

bool exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// A header line broken by a doubled CR makes the header reader save the rest
// of that line into a double-CR file: a fresh engine must put it into the
// output directory, as the front end's set-up does, not into the root.
TEST(FuzzFreshEngine, DoubleCrFileGoesIntoTheOutputDirectory) {
    const char mail[] = "From: a@example.com\n"
                        "X-A: b\r\rtail\n"
                        "Subject: t\n"
                        "\n"
                        "Hello\n";
    const std::string& dir = fuzz::output_dir();
    fuzz::empty_dir(dir);
    for (int input = 0; input < 2; input++) {
        {
            const fuzz::FreshEngine engine;
            auto in = InputStream::open_memory(reinterpret_cast<const uint8_t*>(mail),
                                               std::strlen(mail), InputStream::Mode::text);
            SS_stack list;
            SS_init(&list);
            MIME_unpack_single_fp(dir.c_str(), in.get(), 1, &list);
            SS_done(&list);
            BS_clear();
        }
        // The same name for every input: each finds an emptied directory.
        EXPECT_TRUE(exists(dir + "/doubleCR.1")) << "input " << input;
        EXPECT_FALSE(exists(dir + "/doubleCR.2")) << "input " << input;
        fuzz::empty_dir(dir);
    }
    rmdir(dir.c_str());
}

} // namespace
