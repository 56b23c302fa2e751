// Every SQL statement of the system, one named, typed operation each, over a narrow database
// interface. The SQL texts are constants that begin with a comment naming the statement; every
// value is a bound parameter. The layer maps no error: callers compare db::ErrNoRows by identity
// and read the SQLSTATE from db::ServerError where they need it.
//
// Each record group declares its statements in a header of its own; Queries offers them all.
#pragma once

#include "src/central/store/queries/accounts.hpp"
#include "src/central/store/queries/cli.hpp"
#include "src/central/store/queries/devices.hpp"
#include "src/central/store/queries/enroll.hpp"
#include "src/central/store/queries/kinds.hpp"
#include "src/central/store/queries/mail.hpp"
#include "src/central/store/queries/nodes.hpp"
#include "src/central/store/queries/relay.hpp"
#include "src/central/store/queries/releases.hpp"
#include "src/central/store/queries/trust.hpp"
#include "src/central/store/queries/workspaces.hpp"

namespace brimoth::queries {

// The named statements over one DBTX; built per transaction and dropped with it.
class Queries : public MailQueries,
                public TrustQueries,
                public WorkspaceQueries,
                public AccountQueries,
                public CLIQueries,
                public EnrollQueries,
                public DeviceQueries,
                public NodeQueries,
                public RelayQueries,
                public ReleaseQueries {
 public:
  explicit Queries(DBTX& db)
      : MailQueries(db),
        TrustQueries(db),
        WorkspaceQueries(db),
        AccountQueries(db),
        CLIQueries(db),
        EnrollQueries(db),
        DeviceQueries(db),
        NodeQueries(db),
        RelayQueries(db),
        ReleaseQueries(db) {}
};

inline Queries New(DBTX& db) { return Queries(db); }

}  // namespace brimoth::queries
