// Small helpers of the skill-evolution system that cost no model call.
// This package header loads nothing: include the helper modules themselves.
