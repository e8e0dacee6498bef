-- The life map's read, as the life_map reply runs it, for the sqlite3 floor
-- of bench/life_map_vs_sqlite.sh and bench/cards_commands_vs_sqlite.sh.
SELECT coalesce(a.primary_file_id, f.id), coalesce(f.blake3, 'u' || f.light_key),
coalesce(de.gps_lat, f.gps_lat, (SELECT s.geo_lat FROM sidecars s WHERE s.matched_file_id=f.id AND s.geo_lat IS NOT NULL AND NOT (s.geo_lat=0 AND s.geo_lon=0) ORDER BY s.id LIMIT 1)),
coalesce(de.gps_lon, f.gps_lon, (SELECT s.geo_lon FROM sidecars s WHERE s.matched_file_id=f.id AND s.geo_lat IS NOT NULL AND NOT (s.geo_lat=0 AND s.geo_lon=0) ORDER BY s.id LIMIT 1)),
coalesce(de.date, f.best_date)
FROM files f
LEFT JOIN ledger l ON l.file_id=f.id
LEFT JOIN assets a ON a.id=f.asset_id
LEFT JOIN date_effective de ON de.file_id=f.id
WHERE f.job_id=1 AND f.kind IN ('photo','video') AND f.is_placeholder=0
AND (l.outcome IS NULL OR l.outcome='kept')
AND NOT EXISTS(SELECT 1 FROM apply_set_aside x WHERE x.file_id=f.id)
ORDER BY coalesce(a.primary_file_id, f.id), f.id;
