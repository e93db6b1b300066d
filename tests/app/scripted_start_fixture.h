#pragma once

// The window's batches against the scripted Ark service, for the tests whose inputs are names of
// any shape under one host, each sent as typed or listed, which the stand-in (it serves its own
// samples only) cannot stand for.

#include "batch_start_fixture.h"
#include "support/fake_ark.h"

#include <QString>

namespace vellumia::test {

// The window's batches going to the scripted service; url() names an input under its host. An
// edit of an image under /img/fail/ is refused (400), so that no result (and no preview) follows;
// results are saved as .png.
class ScriptedStartTest : public BatchStartTest {
protected:
    ScriptedStartTest()
    {
        server.name_results("png");
        server.refuse_edits_naming("/fail/");
    }

    std::string service_base() const override { return server.base(); }
    QString first_input() const override { return url("a.png"); }

    QString url(const QString& name) const { return QString::fromStdString(server.image_url(name.toStdString())); }
    QString with_host(QString text) const { return text.replace("{H}", QString::fromStdString(server.base())); }

    FakeArk server;
};

}  // namespace vellumia::test
