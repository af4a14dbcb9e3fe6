-- A project's KPIs are kept with its record, so that a reopened project carries them.
ALTER TABLE project ADD COLUMN kpis JSON;
