// Safety checks of skill evolution: the rerun ledger, the evolution guard,
// the evolution judge and the skill validator.
// This package header loads nothing: include the modules themselves.
