-- Datasets are looked up, and feature profiles joined, by content checksum.
CREATE INDEX IF NOT EXISTS ix_data_hash ON data (hash);
