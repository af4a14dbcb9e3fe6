-- A project's KPIs are kept beside its record, so that a reopened project carries them.
CREATE TABLE IF NOT EXISTS projectkpis (
    project_id VARCHAR NOT NULL PRIMARY KEY REFERENCES project (id),
    kpis JSON
);
