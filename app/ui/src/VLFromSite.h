#pragma once

#include <QUrl>
#include <QUrlQuery>

// The web page with its "fromSite" query item set to site (replacing any it had), as the login and
// account-merge windows open the passport's pages.
inline QUrl VLWithFromSite(const QUrl& page, const QString& site) {
    QUrl url = page;
    QUrlQuery query(url);
    query.removeAllQueryItems(QStringLiteral("fromSite"));
    query.addQueryItem(QStringLiteral("fromSite"), site);
    url.setQuery(query);
    return url;
}
