#pragma once
// A media server over a renderer with the real converters, tracks kept by the test.
#include <memory>

#include "tests/playback/renderer_fixture.hpp"
#include "tests/server/support.hpp"

namespace elvoria::testing {

struct ServedRenderer {
    RendererFixture f;
    std::unique_ptr<Served> s;
    void start() {
        f.make();
        s = std::make_unique<Served>(
            nullptr, std::shared_ptr<server::RendererService>(f.renderer.get(),
                                                              [](server::RendererService*) {}));
    }
    ~ServedRenderer() { s.reset(); }
};

}  // namespace elvoria::testing
