#include "features/shell/halvex_user_app.h"

#include "services/auth_session.h"
#include "services/profile_state.h"

#include <QLabel>
#include <QVBoxLayout>

namespace halvex {

HalvexUserApp::HalvexUserApp(QWidget* parent)
    : QWidget(parent)
    , _status(new QLabel(this))
{
    setObjectName(QStringLiteral("halvexUserApp"));
    auto* layout = new QVBoxLayout(this);
    _status->setObjectName(QStringLiteral("rootStatus"));
    _status->setAlignment(Qt::AlignCenter);
    layout->addWidget(_status);
    connect(&AuthSession::instance(), &AuthSession::changed, this, &HalvexUserApp::_rebuild);
    connect(&ProfileState::instance(), &ProfileState::changed, this, &HalvexUserApp::_rebuild);
    _rebuild();
}

void HalvexUserApp::_rebuild()
{
    const auto& session = AuthSession::instance();
    if (session.isLoggedIn())
        _status->setText(tr("Signed in as %1").arg(ProfileState::titleCase(ProfileState::instance().name())));
    else
        _status->setText(tr("Not signed in"));
}

} // namespace halvex
